// A std::ostream as a TextOut, kept in a file of its own so that only a
// caller that hands in a stream links the stream library.
#include <ostream>

#include "host/text_out.h"

namespace host {

TextOut::TextOut(std::ostream& stream)
    : TextOut(
          &stream,
          [](void* target, std::string_view text) {
              static_cast<std::ostream*>(target)->write(text.data(), static_cast<std::streamsize>(text.size()));
          },
          [](void* target) { static_cast<std::ostream*>(target)->flush(); }) {}

}  // namespace host
