#pragma once
// OpenFX core types shared by every suite declaration in this folder.
extern "C" {
typedef int OfxStatus;
}
