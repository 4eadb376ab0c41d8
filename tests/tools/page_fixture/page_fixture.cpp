#include "page_fixture.h"

#include <brotli/encode.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>

#include "shell/detail/pages.h"

namespace qm::test {

shell::Asset page_file(std::string_view path, std::string_view content) {
  static std::mutex mutex;
  static std::deque<std::string> kept;  // a deque never moves what it holds
  std::string out(BrotliEncoderMaxCompressedSize(content.size()), '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             content.size(), reinterpret_cast<const uint8_t*>(content.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  std::lock_guard lock(mutex);
  const std::string& bytes = kept.emplace_back(std::move(out));
  static std::deque<std::string> mimes;
  const std::string& mime = mimes.emplace_back(shell::detail::mime_type(path));
  return {mime, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}};
}

}  // namespace qm::test
