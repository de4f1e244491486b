// Where the target's image files may lie: the image directories the host
// named. The model asks whenever it reads, lists or writes its images, not
// only when an image is added: a path may have become a link since.
#pragma once

#include <string_view>

class NvmfImageDirectories {
public:
    virtual ~NvmfImageDirectories() = default;

    // Whether the image path (as "nvmf.conf" holds it, "C:/images/a.img")
    // lies in one of the directories, judged where it leads on the file
    // system.
    virtual bool Holds(std::wstring_view path) const = 0;
};

// Holds every path: for a model that is read without the host's
// directories (the configuration test driver, the model's own tests).
const NvmfImageDirectories& AnyImageDirectory();
