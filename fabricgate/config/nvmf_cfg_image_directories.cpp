/*
 * Supplies one shared NvmfImageDirectories that accepts every path; it is built on first use and
 * returned by reference.
 */
#include "fabricgate/config/nvmf_cfg_image_directories.h"

namespace {

class AnyDirectory final : public NvmfImageDirectories {
public:
    bool Holds(std::wstring_view) const override { return true; }
};

}  // namespace

const NvmfImageDirectories& AnyImageDirectory() {
    static const AnyDirectory directories;
    return directories;
}
