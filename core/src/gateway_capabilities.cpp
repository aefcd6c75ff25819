#include "gateway_capabilities.hpp"

namespace tolvek {

std::string capabilities_body(const CapabilitiesRequest& request) {
    json::Writer w;
    w.begin_object();
    w.key("tier");
    json::write_value(w, request.tier);
    json_vram_gb_field(w, request.vram_gb);
    w.key("packages");
    std::string packages = "[";
    for (std::size_t i = 0; i < request.packages.size(); ++i) {
        if (i) packages += ',';
        write_package(request.packages[i], packages);
    }
    packages += ']';
    w.raw_value(packages);
    w.key("task_groups");
    json::write_value(w, request.task_groups);
    w.key("region");
    w.string(request.region);
    w.key("active_hours");
    json::write_value(w, request.active_hours);
    json_app_version_field(w, request.app_version);
    w.end_object();
    return w.take();
}

std::expected<CapabilityAck, GatewayError> GatewayClient::put_capabilities(const CapabilitiesRequest& request) const {
    SignedRequest signed_request;
    signed_request.method = "PUT";
    signed_request.path = std::string(gateway_path_prefix) + "/capabilities";
    signed_request.body = capabilities_body(request);
    signed_request.timeout = request_timeout();
    auto reply = send_signed(signed_request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return read_reply_record<CapabilityAck>(*reply);
}

std::expected<BenchmarkResult, GatewayError> GatewayClient::post_benchmark(const BenchmarkSubmission& submission) const {
    SignedRequest signed_request;
    signed_request.method = "POST";
    signed_request.path = std::string(gateway_path_prefix) + "/benchmarks";
    signed_request.body = json::to_compact(submission);
    signed_request.timeout = request_timeout();
    auto reply = send_signed(signed_request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return read_reply_record<BenchmarkResult>(*reply);
}

}  // namespace tolvek
