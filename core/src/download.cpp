#include "download.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "gateway.hpp"
#include "http.hpp"
#include "url.hpp"

namespace tolvek {

namespace {

// The reply body as a byte source for the throttled reader. A read failure's
// text is kept here, since the reader's interface carries only an error code.
class ResponseBytes final : public ByteReader {
public:
    explicit ResponseBytes(http::Response& reply) noexcept : reply_(reply) {}

    std::expected<std::size_t, std::error_code> read(std::span<std::byte> buffer) override {
        auto n = reply_.read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
        if (!n) {
            failure_ = std::move(n.error());
            return std::unexpected(std::make_error_code(std::errc::io_error));
        }
        return *n;
    }

    const std::optional<std::string>& failure() const noexcept { return failure_; }

private:
    http::Response& reply_;
    std::optional<std::string> failure_;
};

SnapshotError download_error(std::string detail) { return SnapshotError{SnapshotError::Download{std::move(detail)}}; }

}  // namespace

std::expected<std::string, SnapshotError> throttled_get(std::string_view url, std::uint64_t max,
                                                        const SleepRoutine& sleep) {
    if (auto refusal = url::check_policy(url)) return std::unexpected(SnapshotError{SnapshotError::Other{*refusal}});

    http::ClientOptions options;
    options.user_agent = http::user_agent();
    options.connect_timeout = std::chrono::seconds(10);
    options.timeout = std::chrono::seconds(30);
    options.follow_redirects = false;
    const http::Client client(std::move(options));

    http::Request request;
    request.method = "GET";
    request.url = std::string(url);
    request.headers.push_back({"accept", "application/json"});
    // One byte past the limit tells a body of exactly `max` from a longer one.
    const std::uint64_t take = max == UINT64_MAX ? max : max + 1;
    request.body_limit = std::max(take, problem_body_cap + 1);

    auto reply = client.send(request);
    if (!reply) return std::unexpected(download_error(std::move(reply.error().text)));

    if (reply->status() >= 400) {
        std::string detail = "HTTP " + std::to_string(reply->status()) + " ";
        if (auto problem = read_problem(*reply)) detail += problem->code;
        while (!detail.empty() && (detail.back() == ' ' || (detail.back() >= '\t' && detail.back() <= '\r')))
            detail.pop_back();
        return std::unexpected(download_error(std::move(detail)));
    }

    if (content_length_exceeds(*reply, max)) return std::unexpected(SnapshotError{SnapshotError::TooLarge{max}});

    reply->limit_hint(take);
    ResponseBytes source(*reply);
    ThrottledReader reader(source, sleep, thread_throttle());
    std::string body;
    // Room for the declared length (at most the limit, and never more than
    // 1 GiB of address space on a claim) and the byte that shows the end,
    // so the body is written where it stays.
    constexpr std::uint64_t reserve_cap = 1u << 30;
    if (const std::string* length = reply->header("content-length"))
        if (auto declared = parse_header_u64(*length))
            body.reserve(static_cast<std::size_t>(std::min({*declared, take - 1, reserve_cap}) + 1));
    auto read = reader.read_to_end(body, take);
    if (!read) {
        std::string why = source.failure() ? *source.failure() : read.error().message();
        return std::unexpected(
            download_error(response_read_error_text(ResponseReadError{ResponseReadError::Io{std::move(why)}})));
    }
    if (body.size() > max) return std::unexpected(SnapshotError{SnapshotError::TooLarge{max}});
    return body;
}

}  // namespace tolvek
