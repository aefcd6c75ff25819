#include "support/compression_bombs.hpp"

#include <zlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tolvek::test {

namespace {

constexpr std::uint64_t mib = 1u << 20;

std::string deflate_step(z_stream& z, const std::vector<unsigned char>& input, int flush) {
    std::string out;
    z.next_in = const_cast<unsigned char*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    unsigned char buffer[65536];
    do {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        int rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in != 0);
    return out;
}

}  // namespace

std::string gzip_bomb(std::uint64_t zeros) {
    if (zeros < 2 * mib || zeros % mib != 0) throw std::invalid_argument("gzip_bomb: whole MiB, at least 2");
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    const std::vector<unsigned char> block(mib, 0);
    // After a full flush the compressor starts afresh, so every further
    // MiB of zeros compresses to the same bytes: compress two, repeat the
    // second.
    std::string out = deflate_step(z, block, Z_FULL_FLUSH);
    const std::string again = deflate_step(z, block, Z_FULL_FLUSH);
    for (std::uint64_t done = mib; done < zeros; done += mib) out += again;
    std::string tail = deflate_step(z, {}, Z_FINISH);
    deflateEnd(&z);
    // The trailer counts two MiB: put in the CRC-32 and size of them all.
    tail.resize(tail.size() - 8);
    uLong crc_mib = crc32(0, block.data(), static_cast<uInt>(block.size()));
    uLong crc = crc_mib;
    for (std::uint64_t done = mib; done < zeros; done += mib) crc = crc32_combine(crc, crc_mib, static_cast<z_off_t>(mib));
    for (int i = 0; i < 4; ++i) tail += static_cast<char>((crc >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; ++i) tail += static_cast<char>((zeros >> (8 * i)) & 0xff);
    return out + tail;
}

std::string zstd_bomb(std::uint64_t zeros) {
    constexpr std::uint64_t block = 128u << 10;
    if (zeros == 0 || zeros % block != 0) throw std::invalid_argument("zstd_bomb: whole 128 KiB blocks");
    // Magic number, then a frame header without content size, checksum or
    // dictionary, and a window of 128 KiB.
    std::string out("\x28\xb5\x2f\xfd\x00\x38", 6);
    const std::uint64_t blocks = zeros / block;
    for (std::uint64_t i = 0; i < blocks; ++i) {
        // Block header: last-block bit, type 1 (run-length), size 128 KiB;
        // then the one byte repeated.
        std::uint32_t header = static_cast<std::uint32_t>(block << 3) | (1u << 1) | (i + 1 == blocks ? 1u : 0u);
        out += static_cast<char>(header & 0xff);
        out += static_cast<char>((header >> 8) & 0xff);
        out += static_cast<char>((header >> 16) & 0xff);
        out += '\0';
    }
    return out;
}

bool reset_peak_memory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

std::optional<std::uint64_t> peak_memory_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        std::uint64_t kib = 0;
        if (fields >> kib) return kib;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> peak_growth_kib(std::optional<std::uint64_t> before, std::optional<std::uint64_t> after) {
    if (!before || !after) return std::nullopt;
    return *after > *before ? *after - *before : 0;
}

}  // namespace tolvek::test
