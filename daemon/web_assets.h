// SPDX-License-Identifier: MIT
// The till page's files (www/), built into zqscand by web_assets.cmake.
#pragma once

#include <cstddef>

namespace zqscand {

struct web_asset {
    const char* path;  // "/index.html"
    const char* type;  // its Content-Type
    const unsigned char* data;
    size_t size;
};

extern const web_asset k_web_assets[];
extern const size_t k_web_asset_count;

}  // namespace zqscand
