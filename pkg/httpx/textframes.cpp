#include "pkg/httpx/textframes.h"

namespace httpx {

void FrameWatch::Feed(unsigned char* p, std::size_t n) {
  auto afterLength = [this] {
    if (masked_) {
      maskLeft_ = 4;
      return State::Mask;
    }
    return payload_ > 0 ? State::Payload : State::Head;
  };
  while (n > 0) {
    switch (state_) {
      case State::Head:
        if (headAt_ == 0) {
          unsigned op = *p & 0x0f;
          if (op == 1) *p = static_cast<unsigned char>((*p & 0xf0) | 2);
          if (record_ && (op == 1 || op == 2)) texts_.push_back(op == 1);
          headAt_ = 1;
        } else {
          masked_ = (*p & 0x80) != 0;
          unsigned len = *p & 0x7f;
          headAt_ = 0;
          payload_ = 0;
          if (len >= 126) {
            lenBytes_ = len == 126 ? 2 : 8;
            state_ = State::Len;
          } else {
            payload_ = len;
            state_ = afterLength();
          }
        }
        ++p;
        --n;
        break;
      case State::Len:
        payload_ = (payload_ << 8) | *p;
        ++p;
        --n;
        if (--lenBytes_ == 0) state_ = afterLength();
        break;
      case State::Mask: {
        std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(maskLeft_), n);
        p += k;
        n -= k;
        maskLeft_ -= static_cast<int>(k);
        if (maskLeft_ == 0) state_ = payload_ > 0 ? State::Payload : State::Head;
        break;
      }
      case State::Payload: {
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(payload_, n));
        p += k;
        n -= k;
        payload_ -= k;
        if (payload_ == 0) state_ = State::Head;
        break;
      }
    }
  }
}

}  // namespace httpx
