// Where the host's texts go: standard output, standard error, or a test's
// string stream.  A small handle passed by value; it owns nothing.
//
// The program itself writes through standard output and standard error
// directly, so that its start maps none of the C++ stream library; a
// std::ostream is taken only where a caller hands one in
// (host/text_out_stream.cpp).
#pragma once

#include <concepts>
#include <iosfwd>
#include <string>
#include <string_view>

namespace host {

class TextOut {
public:
    using WriteFunction = void (*)(void* target, std::string_view text);
    using FlushFunction = void (*)(void* target);

    TextOut(void* target, WriteFunction write, FlushFunction flush) : target_(target), write_(write), flush_(flush) {}
    // The texts go to `stream`, which must outlive the handle.
    TextOut(std::ostream& stream);  // NOLINT(google-explicit-constructor): the tests hand in their streams

    void Write(std::string_view text) const { write_(target_, text); }
    void Flush() const { flush_(target_); }

    const TextOut& operator<<(std::string_view text) const {
        Write(text);
        return *this;
    }
    template <std::integral Number>
        requires(!std::same_as<Number, char> && !std::same_as<Number, bool>)
    const TextOut& operator<<(Number value) const {
        Write(std::to_string(value));
        return *this;
    }

private:
    void* target_;
    WriteFunction write_;
    FlushFunction flush_;
};

// The process's standard output and standard error, written unbuffered.
TextOut StandardOutput();
TextOut StandardError();

}  // namespace host
