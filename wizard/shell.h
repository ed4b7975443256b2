// What the window asks of the desktop for found files it has written: open
// one with its program, show it in the file manager, play it, show it as a
// picture. Behind one interface so that a test records the calls; every
// program is started with an argument vector and never waited for.
#pragma once

#include <string>

namespace vestrel {

class IShell {
public:
    virtual ~IShell() = default;
    virtual void openFile(const std::string& path) = 0;
    virtual void showInFolder(const std::string& path) = 0;
    virtual void playMedia(const std::string& path) = 0;
    virtual void showImage(const std::string& path) = 0;
};

// The desktop's programs, through the helpers of core/osutil.h.
class TDesktopShell final : public IShell {
public:
    void openFile(const std::string& path) override;
    void showInFolder(const std::string& path) override;
    void playMedia(const std::string& path) override;
    void showImage(const std::string& path) override;
};

}  // namespace vestrel
