#include "src/assets/embedded_assets.h"

#include "src/assets/generated_assets.h"

namespace vorn {

// Defined in the source that vorn-embed-assets generated from the front end.
extern const GeneratedAssets kEmbeddedAssets;

const AssetTable& embedded_assets() {
  static const AssetTable table = table_from_generated(kEmbeddedAssets);
  return table;
}

}  // namespace vorn
