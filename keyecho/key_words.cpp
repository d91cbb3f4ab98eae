// The key tables: one word per key, and the cursor keys as escape, '[', letter.
#include "key_words.h"

namespace keyecho {
namespace {

struct SingleKey {
  std::uint8_t byte;
  const char* word;
};
constexpr SingleKey kSingleKeys[] = {
    {0x0A, "sel"}, {'b', "back"}, {'l', "prev"}, {'n', "next"},
    {'o', "options"}, {'p', "play"}, {'s', "stop"},
};

struct CursorKey {
  std::uint32_t sequence;
  const char* word;
};
constexpr CursorKey kCursorKeys[] = {
    {0x1B5B41, "up"}, {0x1B5B42, "down"}, {0x1B5B43, "right"}, {0x1B5B44, "left"},
};

}  // namespace

KeyWords KeyDecoder::feed(std::uint8_t byte) {
  KeyWords words;
  for (const SingleKey& key : kSingleKeys)
    if (key.byte == byte) words.single = key.word;
  history_ = (history_ << 8) | byte;
  for (const CursorKey& key : kCursorKeys)
    if (key.sequence == (history_ & 0xFFFFFF)) words.cursor = key.word;
  return words;
}

}  // namespace keyecho
