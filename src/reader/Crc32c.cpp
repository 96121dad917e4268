#include "reader/Crc32c.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <climits>

namespace qbm::reader {

std::uint32_t crc32c(std::span<const std::uint8_t> data) {
  std::uint32_t state = 0xFFFFFFFFu;
  // ISA-L takes an int length; longer runs go in pieces.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t n = std::min(kPiece, data.size() - done);
    state = ::crc32_iscsi(const_cast<unsigned char*>(data.data() + done), static_cast<int>(n),
                          state);
    done += n;
  }
  return ~state;
}

}  // namespace qbm::reader
