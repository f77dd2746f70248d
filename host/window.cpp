#include "host/window.h"

#include <SDL.h>
#include <dlfcn.h>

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

// SDL is loaded only when a window is to be opened: a headless run does
// not pay for the libraries it pulls in (about 7 MB of memory and their
// start-up).  The functions used, looked up by name.
#define TORVA_SDL_FUNCTIONS(X) \
    X(CreateRenderer)          \
    X(CreateTexture)           \
    X(CreateWindow)            \
    X(Delay)                   \
    X(DestroyRenderer)         \
    X(DestroyTexture)          \
    X(DestroyWindow)           \
    X(GetCurrentVideoDriver)   \
    X(GetError)                \
    X(GetRendererOutputSize)   \
    X(GetTicks64)              \
    X(InitSubSystem)           \
    X(PollEvent)               \
    X(PushEvent)               \
    X(Quit)                    \
    X(QuitSubSystem)           \
    X(RenderClear)             \
    X(RenderCopy)              \
    X(RenderPresent)           \
    X(SetHint)                 \
    X(SetRenderDrawColor)      \
    X(ShowCursor)              \
    X(StopTextInput)           \
    X(UpdateTexture)

struct Sdl {
#define TORVA_SDL_POINTER(name) decltype(&::SDL_##name) name = nullptr;
    TORVA_SDL_FUNCTIONS(TORVA_SDL_POINTER)
#undef TORVA_SDL_POINTER
    void* library = nullptr;

    Sdl() = default;
    Sdl(const Sdl&) = delete;
    Sdl& operator=(const Sdl&) = delete;
    ~Sdl() {
        if (library != nullptr) {
            ::dlclose(library);
        }
    }
};

// The library with every function, or null with `error` saying why.
std::unique_ptr<Sdl> LoadSdl(std::string& error) {
    auto sdl = std::make_unique<Sdl>();
    sdl->library = ::dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (sdl->library == nullptr) {
        error = ::dlerror();
        return nullptr;
    }
#define TORVA_SDL_LOOKUP(name)                                                              \
    sdl->name = reinterpret_cast<decltype(sdl->name)>(::dlsym(sdl->library, "SDL_" #name)); \
    if (sdl->name == nullptr) {                                                             \
        error = "SDL has no SDL_" #name;                                                    \
        return nullptr;                                                                     \
    }
    TORVA_SDL_FUNCTIONS(TORVA_SDL_LOOKUP)
#undef TORVA_SDL_LOOKUP
    return sdl;
}
}  // namespace

struct Window::Parts {
    std::unique_ptr<Sdl> sdl;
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
        if (texture != nullptr)
            sdl->DestroyTexture(texture);
        if (renderer != nullptr)
            sdl->DestroyRenderer(renderer);
        if (window != nullptr)
            sdl->DestroyWindow(window);
        sdl->QuitSubSystem(SDL_INIT_VIDEO);
        sdl->Quit();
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
    std::unique_ptr<Sdl> loaded = LoadSdl(error);
    if (loaded == nullptr) {
        return nullptr;
    }
    const Sdl* sdl = loaded.get();
    // SIGINT and SIGTERM are the host's own quit requests, not SDL's.
    sdl->SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Whole pixels stay whole when the picture is scaled up.
    sdl->SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    if (sdl->InitSubSystem(SDL_INIT_VIDEO) != 0) {
        error = sdl->GetError();
        sdl->Quit();
        return nullptr;
    }
    // When no display answers, SDL falls back to drivers that show
    // nothing; a window no one sees would wait for input forever.
    const std::string_view driver = sdl->GetCurrentVideoDriver() ? sdl->GetCurrentVideoDriver() : "";
    if (std::getenv("SDL_VIDEODRIVER") == nullptr && (driver == "offscreen" || driver == "dummy")) {
        const char* display = std::getenv("DISPLAY");
        error = "the display " + std::string(display ? display : "") + " cannot be opened";
        sdl->Quit();
        return nullptr;
    }
    auto parts = std::make_unique<Parts>();
    parts->sdl = std::move(loaded);
    parts->window = sdl->CreateWindow("torvalite", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 640 * scale,
                                      480 * scale, SDL_WINDOW_RESIZABLE);
    if (parts->window != nullptr) {
        parts->renderer = sdl->CreateRenderer(parts->window, -1, 0);
        if (parts->renderer == nullptr) {
            parts->renderer = sdl->CreateRenderer(parts->window, -1, SDL_RENDERER_SOFTWARE);
        }
    }
    if (parts->renderer == nullptr) {
        error = sdl->GetError();
        return nullptr;
    }
    // The mouse driver draws its own cursor into the picture.
    sdl->ShowCursor(SDL_DISABLE);
    sdl->StopTextInput();
    return std::unique_ptr<Window>(new Window(std::move(parts)));
}

Window::Window(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Window::~Window() = default;

void Window::Parts::Present(const pc::Emulator& machine, bool force) {
    const Uint64 now = sdl->GetTicks64();
    if (!force && !(dirty && now - lastPresent >= frameMs)) {
        return;
    }
    int width = 0, height = 0;
    machine.Render(frame, width, height);
    if (texture == nullptr || height != textureHeight) {
        if (texture != nullptr) {
            sdl->DestroyTexture(texture);
        }
        texture = sdl->CreateTexture(renderer, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING, width, height);
        textureHeight = height;
    }
    frameHeight = height;
    int outputWidth = 0, outputHeight = 0;
    sdl->GetRendererOutputSize(renderer, &outputWidth, &outputHeight);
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
        sdl->UpdateTexture(texture, nullptr, frame.data(), width * 3);
    }
    sdl->SetRenderDrawColor(renderer, 0, 0, 0, 255);
    sdl->RenderClear(renderer);
    if (texture != nullptr) {
        sdl->RenderCopy(renderer, texture, nullptr, &target);
    }
    sdl->RenderPresent(renderer);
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
        case SDL_WINDOWEVENT: dirty = true; return;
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
        default: return;
    }
}

bool Window::Parts::Pump(pc::Emulator& machine, bool takeInput, int waitMs) {
    bool gave = false, stop = false;
    SDL_Event event;
    // An idle poll rests, then looks again.  SDL's own timed wait is not
    // used: it wakes itself through a second X connection, which can meet
    // a window already gone while the program shuts down.
    bool have = sdl->PollEvent(&event) != 0;
    if (!have && waitMs > 0) {
        sdl->Delay(static_cast<Uint32>(waitMs));
        have = sdl->PollEvent(&event) != 0;
    }
    while (have) {
        Handle(event, machine, takeInput, gave, stop);
        if (stop) {
            break;
        }
        have = sdl->PollEvent(&event) != 0;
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
    parts_->sdl->PushEvent(&event);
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
