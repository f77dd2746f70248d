#include "host/window.h"

#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "host/idle.h"
#include "host/keys.h"

namespace host {

namespace {
// At most one picture each 16 ms (60 a second) while the mouse moves.
constexpr Uint64 frameMs = 16;
}  // namespace

struct Window::Parts {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    int textureHeight = 0;
    std::vector<pc::Rgb> frame;
    int frameHeight = 480;
    SDL_Rect target{0, 0, 640, 480};  // where the picture lies in the window
    uint16_t buttons = 0;
    IdlePacer pacer;
    // The program may have drawn since the last picture: it was given input
    // and waits again (or waits for the first time).
    bool freshWait = true;
    bool dirty = true;
    Uint64 lastPresent = 0;
    bool closeRequested = false;

    ~Parts() {
        if (texture != nullptr) SDL_DestroyTexture(texture);
        if (renderer != nullptr) SDL_DestroyRenderer(renderer);
        if (window != nullptr) SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        SDL_Quit();
    }

    void Present(const pc::Emulator& machine, bool force);
    bool Pump(pc::Emulator& machine, bool takeInput, int waitMs);
    void Handle(const SDL_Event& event, pc::Emulator& machine, bool takeInput, bool& gave, bool& stop);
    void MousePosition(pc::Emulator& machine, int x, int y) const;
};

std::unique_ptr<Window> Window::Open(int scale, std::string& error) {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr &&
        std::getenv("SDL_VIDEODRIVER") == nullptr) {
        error.clear();  // no display at all: headless without a word
        return nullptr;
    }
    // SIGINT and SIGTERM are the host's own quit requests, not SDL's.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Whole pixels stay whole when the picture is scaled up.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        error = SDL_GetError();
        SDL_Quit();
        return nullptr;
    }
    // When no display answers, SDL falls back to drivers that show
    // nothing; a window no one sees would wait for input forever.
    const std::string_view driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
    if (std::getenv("SDL_VIDEODRIVER") == nullptr && (driver == "offscreen" || driver == "dummy")) {
        const char* display = std::getenv("DISPLAY");
        error = "the display " + std::string(display ? display : "") + " cannot be opened";
        SDL_Quit();
        return nullptr;
    }
    auto parts = std::make_unique<Parts>();
    parts->window = SDL_CreateWindow("torvalite", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 640 * scale,
                                     480 * scale, SDL_WINDOW_RESIZABLE);
    if (parts->window != nullptr) {
        parts->renderer = SDL_CreateRenderer(parts->window, -1, 0);
        if (parts->renderer == nullptr) {
            parts->renderer = SDL_CreateRenderer(parts->window, -1, SDL_RENDERER_SOFTWARE);
        }
    }
    if (parts->renderer == nullptr) {
        error = SDL_GetError();
        return nullptr;
    }
    // The mouse driver draws its own cursor into the picture.
    SDL_ShowCursor(SDL_DISABLE);
    SDL_StopTextInput();
    return std::unique_ptr<Window>(new Window(std::move(parts)));
}

Window::Window(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Window::~Window() = default;

void Window::Parts::Present(const pc::Emulator& machine, bool force) {
    const Uint64 now = SDL_GetTicks64();
    if (!force && !(dirty && now - lastPresent >= frameMs)) {
        return;
    }
    int width = 0, height = 0;
    machine.Render(frame, width, height);
    if (texture == nullptr || height != textureHeight) {
        if (texture != nullptr) {
            SDL_DestroyTexture(texture);
        }
        texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING, width, height);
        textureHeight = height;
    }
    frameHeight = height;
    int outputWidth = 0, outputHeight = 0;
    SDL_GetRendererOutputSize(renderer, &outputWidth, &outputHeight);
    // The largest whole scale that fits, or a smaller picture in a window
    // made smaller than the screen.
    double scale = std::min(outputWidth / double(width), outputHeight / double(height));
    if (scale >= 1) {
        scale = static_cast<int>(scale);
    }
    target.w = std::max(1, static_cast<int>(width * scale));
    target.h = std::max(1, static_cast<int>(height * scale));
    target.x = (outputWidth - target.w) / 2;
    target.y = (outputHeight - target.h) / 2;
    if (texture != nullptr) {
        SDL_UpdateTexture(texture, nullptr, frame.data(), width * 3);
    }
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
    if (texture != nullptr) {
        SDL_RenderCopy(renderer, texture, nullptr, &target);
    }
    SDL_RenderPresent(renderer);
    dirty = false;
    lastPresent = now;
}

void Window::Parts::MousePosition(pc::Emulator& machine, int x, int y) const {
    const int px = (x - target.x) * 640 / target.w;
    const int py = (y - target.y) * frameHeight / target.h;
    machine.MouseMove(static_cast<int16_t>(std::clamp(px, 0, 639)), static_cast<int16_t>(std::clamp(py, 0, 479)));
}

void Window::Parts::Handle(const SDL_Event& event, pc::Emulator& machine, bool takeInput, bool& gave, bool& stop) {
    switch (event.type) {
        case SDL_QUIT:
            // A quit request, answered at the program's next wait: a step
            // that is writing goes on to its end.
            closeRequested = true;
            return;
        case SDL_WINDOWEVENT:
            dirty = true;
            return;
        case SDL_KEYDOWN: {
            if (!takeInput) {
                return;
            }
            const Uint16 mod = event.key.keysym.mod;
            KeyModifiers modifiers;
            modifiers.shift = (mod & KMOD_SHIFT) != 0;
            modifiers.ctrl = (mod & KMOD_CTRL) != 0;
            modifiers.alt = (mod & KMOD_ALT) != 0;
            modifiers.capsLock = (mod & KMOD_CAPS) != 0;
            modifiers.numLock = (mod & KMOD_NUM) != 0;
            if (const uint16_t code = UsbKeyCode(event.key.keysym.scancode, modifiers); code != 0) {
                machine.PushKey(code);
                gave = true;
            }
            return;
        }
        case SDL_MOUSEMOTION:
            if (takeInput) {
                MousePosition(machine, event.motion.x, event.motion.y);
                dirty = true;
            }
            return;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            uint16_t bit = 0;
            switch (event.button.button) {
                case SDL_BUTTON_LEFT: bit = 1; break;
                case SDL_BUTTON_RIGHT: bit = 2; break;
                case SDL_BUTTON_MIDDLE: bit = 4; break;
                default: return;
            }
            if (!takeInput) {
                // A button the program saw go down comes up even while it
                // works: after a click on a step's button the release
                // usually arrives then, and a lost one would leave the
                // program waiting for it with the button long let go.
                if (event.type == SDL_MOUSEBUTTONUP && (buttons & bit) != 0) {
                    buttons = static_cast<uint16_t>(buttons & ~bit);
                    machine.MouseButtons(buttons);
                    dirty = true;
                }
                return;
            }
            buttons = static_cast<uint16_t>(event.type == SDL_MOUSEBUTTONDOWN ? buttons | bit : buttons & ~bit);
            MousePosition(machine, event.button.x, event.button.y);
            machine.MouseButtons(buttons);
            gave = true;
            dirty = true;
            // A press and its release in one batch would never be seen by
            // the program's poll: the release waits for the next one.
            stop = event.type == SDL_MOUSEBUTTONDOWN;
            return;
        }
        default:
            return;
    }
}

bool Window::Parts::Pump(pc::Emulator& machine, bool takeInput, int waitMs) {
    bool gave = false, stop = false;
    SDL_Event event;
    // An idle poll rests, then looks again.  SDL's own timed wait is not
    // used: it wakes itself through a second X connection, which can meet
    // a window already gone while the program shuts down.
    bool have = SDL_PollEvent(&event) != 0;
    if (!have && waitMs > 0) {
        SDL_Delay(static_cast<Uint32>(waitMs));
        have = SDL_PollEvent(&event) != 0;
    }
    while (have) {
        Handle(event, machine, takeInput, gave, stop);
        if (stop) {
            break;
        }
        have = SDL_PollEvent(&event) != 0;
    }
    return gave;
}

void Window::Show(pc::Emulator& machine) {
    parts_->Pump(machine, false, 0);
    parts_->Present(machine, true);
    parts_->freshWait = true;
    parts_->pacer.Reset();
}

bool Window::Waiting(pc::Emulator& machine) {
    Parts& p = *parts_;
    if (p.freshWait) {
        p.Present(machine, true);
        p.freshWait = false;
    }
    const bool gave = p.Pump(machine, true, p.pacer.WaitMs());
    p.pacer.Polled(gave);
    if (gave) {
        p.freshWait = true;
    }
    p.Present(machine, false);
    return gave;
}

bool Window::CloseRequested() const { return parts_->closeRequested; }

void Window::RequestClose() {
    SDL_Event event{};
    event.type = SDL_QUIT;
    SDL_PushEvent(&event);
}

void Window::ButtonHeld(pc::Emulator& machine) {
    Parts& p = *parts_;
    // The program may draw while the button is down (a pressed button).
    p.dirty = true;
    const bool gave = p.Pump(machine, true, p.pacer.WaitMs());
    p.pacer.Polled(gave);
    p.Present(machine, false);
}

}  // namespace host
