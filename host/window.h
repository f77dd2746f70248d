// The SDL window: the monitor's picture scaled up, the host keyboard turned
// into BIOS key codes and the host mouse into the mouse driver's 640x480
// coordinates and buttons.
#pragma once

#include <memory>
#include <string>

#include "host/script.h"

namespace host {

class Window : public LiveInput {
public:
    // Opens the window; null when there is no display (`error` empty) or
    // it cannot be opened (`error` says why).
    static std::unique_ptr<Window> Open(int scale, std::string& error);
    ~Window() override;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    void Show(pc::Emulator& machine) override;
    bool Waiting(pc::Emulator& machine) override;
    void ButtonHeld(pc::Emulator& machine) override;
    bool CloseRequested() const override;
    // Closes the window as its close button does (a test hook).
    void RequestClose();

private:
    struct Parts;
    explicit Window(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

}  // namespace host
