// Chunked bodies: the decoder gives the same verdict fed whole or in two
// pieces, and never claims more input than it was given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "serving/http/chunked_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  serving::http::ChunkedDecoder whole;
  std::size_t used = 0;
  std::uint64_t bytes = 0;
  const auto status = whole.feed(input, used, bytes);
  if (used > size) std::abort();

  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  serving::http::ChunkedDecoder split;
  std::size_t used1 = 0, used2 = 0;
  std::uint64_t bytes2 = 0;
  auto status2 = split.feed(input.substr(0, cut), used1, bytes2);
  if (status2 == serving::http::ChunkedDecoder::Status::kNeedMore) {
    if (used1 > cut) std::abort();
    status2 = split.feed(input.substr(used1), used2, bytes2);
  }
  if (status != status2 || bytes != bytes2) std::abort();
  if (status == serving::http::ChunkedDecoder::Status::kDone && used != used1 + used2) std::abort();
  return 0;
}
