#pragma once
// The table generated from the built front end when the program is built
// (library vorn_assets_embedded). When the front end was not built, it holds a
// single "/index.html" that says so.
#include "src/assets/asset_table.h"

namespace vorn {

// Built on first use, safely from any thread; lives for the whole process.
const AssetTable& embedded_assets();

}  // namespace vorn
