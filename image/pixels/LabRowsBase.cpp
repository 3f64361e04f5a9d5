// RGB to L*a*b* rows for every processor: four pixels per step in the baseline instruction set.
#define PL_LAB_NS rows_base
#define PL_LAB_ENTRY RGBToLabRowBase
#define PL_LAB_BACK LabToRGBRowBase
#define PL_LAB_LANES 4
#include "LabRows.inc"
