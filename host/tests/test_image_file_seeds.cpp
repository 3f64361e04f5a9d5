// The image file fuzz targets start from the seeds in host/fuzz/seeds/: real files of each
// format's kinds and faulty files the readers must refuse. Each seed is what its row says, so
// that a seed meant to hold a refusal holds that refusal, and no seed goes missing or comes
// without a row.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "host/tools/ImageFiles.h"

namespace {

namespace fs = std::filesystem;

TEST(ImageFileSeeds, EachSeedReadsOrIsRefusedAsItsRowSays) {
  const std::string tooSmall = "is too small to hold the ";
  const std::string arithmetic = "arithmetic-coded JPEG is not supported";
  const std::string unfinished = "the file is truncated: its scans end before component ";
  // The part of the refusal's message that says why; empty for a file that reads.
  const std::map<std::string, std::string> seeds = {
      {"exr/data_window_16000.exr", tooSmall + "16000x16000 image"},
      {"exr/rg_half_tiled.exr", ""},
      {"exr/rgb_float_piz.exr", ""},
      {"exr/rgb_half_dwaa.exr", ""},
      {"exr/rgba_float_pxr24_offset.exr", ""},
      {"exr/rgba_half_b44.exr", ""},
      {"exr/rgba_half_none_subsampled.exr", "subsampling factors of \"A\" channel"},
      {"exr/rgba_half_zip.exr", ""},
      {"exr/tall_tiles.exr", tooSmall + "9633800x8 tiles"},
      {"exr/two_parts.exr", ""},
      {"exr/two_parts_second_16000.exr", tooSmall + "16000x16000 image"},
      // A multi-part file of a few hundred bytes whose tiles are millions of rows tall.
      {"exr/two_parts_second_tall_tiles.exr", tooSmall + "8x16777216 tiles"},
      {"exr/two_parts_tall_tiles.exr", tooSmall + "8x16777216 tiles"},
      {"exr/two_parts_tiled.exr", ""},
      {"exr/y_half_rle.exr", ""},
      {"jpeg/arithmetic.jpg", arithmetic},
      {"jpeg/arithmetic_16000.jpg", arithmetic},
      {"jpeg/arithmetic_cut_closed.jpg", arithmetic},
      {"jpeg/arithmetic_progressive.jpg", arithmetic},
      {"jpeg/arithmetic_progressive_16000.jpg", arithmetic},
      {"jpeg/arithmetic_progressive_cut_in_last_scan.jpg", arithmetic},
      {"jpeg/arithmetic_progressive_scan_removed.jpg", arithmetic},
      {"jpeg/baseline420.jpg", ""},
      {"jpeg/baseline_16000_zeros_after_end.jpg", tooSmall + "16000x16000 image"},
      {"jpeg/cmyk.jpg", "Unsupported color conversion request"},
      {"jpeg/cut_between_scans_luma_only.jpg", unfinished + "2 of 3"},
      {"jpeg/cut_between_scans_progressive.jpg", unfinished + "1 of 3"},
      {"jpeg/cut_closed.jpg", "the file is truncated or damaged"},
      {"jpeg/grey.jpg", ""},
      {"jpeg/progressive420_grey.jpg", ""},
      {"jpeg/progressive444.jpg", ""},
      {"jpeg/progressive_16000.jpg", tooSmall + "16000x16000 image"},
      {"jpeg/progressive_16000_comment_between_scans.jpg", tooSmall + "16000x16000 image"},
      {"jpeg/progressive_scan_removed.jpg", "a scan of its progression is missing or out of order"},
      {"jpeg/restart.jpg", ""},
      {"jpeg/scan_per_component.jpg", ""},
      {"png/budget_30000.png", "above the budget of 268435456 pixels"},
      {"png/grey1.png", ""},
      {"png/grey16_interlaced.png", ""},
      {"png/grey_alpha8.png", ""},
      {"png/palette4_trns.png", ""},
      {"png/private_chunk_1024.png", tooSmall + "1024x1024 image"},
      {"png/rgb8.png", ""},
      {"png/rgba16_interlaced.png", ""},
  };
  const fs::path folder = VANTREL_IMAGE_FILE_SEEDS_DIR;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string seed = entry.path().lexically_relative(folder).generic_string();
    EXPECT_TRUE(seeds.count(seed)) << seed << " has no row";
  }
  for (const auto& [seed, refusal] : seeds) {
    SCOPED_TRACE(seed);
    const std::string path = (folder / seed).string();
    if (!fs::exists(path)) {
      ADD_FAILURE() << "missing";
      continue;
    }
    std::string error;
    const auto image = vantrel_render::ReadImageFile(path, &error);
    if (refusal.empty()) {
      EXPECT_TRUE(image) << error;
    } else {
      EXPECT_FALSE(image) << "read as a " << image->width << "x" << image->height << " image";
      EXPECT_NE(error.find(refusal), std::string::npos) << error;
    }
  }
}

} // namespace
