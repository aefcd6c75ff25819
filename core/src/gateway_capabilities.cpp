/*
 * Sends the machine's capabilities and its benchmark scores as signed JSON requests and reads each
 * reply as a record. Both calls pass through `exchange_record`, so a refused, failed or unreadable
 * exchange comes back as a `GatewayError`. A body that can't be written as JSON ends the call
 * before signing.
 */
#include "gateway_capabilities.hpp"

namespace tolvek {

namespace {

// Shared by `capabilities_body` and `put_capabilities`, so the text and the request keep the same
// members in the same order.
void write_capabilities(json::Writer& w, const CapabilitiesRequest& request) {
    w.begin_object();
    w.key("tier");
    json::write_value(w, request.tier);
    json_vram_gb_field(w, request.vram_gb);
    w.key("packages");
    json::write_value(w, request.packages);
    w.key("task_groups");
    json::write_value(w, request.task_groups);
    w.key("region");
    w.string(request.region);
    w.key("active_hours");
    json::write_value(w, request.active_hours);
    json_app_version_field(w, request.app_version);
    w.end_object();
}

}  // namespace

std::string capabilities_body(const CapabilitiesRequest& request) {
    json::Writer w;
    write_capabilities(w, request);
    return w.take();
}

std::expected<CapabilityAck, GatewayError> GatewayClient::put_capabilities(const CapabilitiesRequest& request) const {
    json::Writer w;
    write_capabilities(w, request);
    // `json::checked` hands over either the text or the writer's message, which `set_body` keeps
    // as the refusal.
    return exchange_record<CapabilityAck>(*this, signed_json_request("PUT", std::string(gateway_path_prefix) + "/capabilities",
                                                                      json::checked(w), request_timeout()));
}

std::expected<BenchmarkResult, GatewayError> GatewayClient::post_benchmark(const BenchmarkSubmission& submission) const {
    return exchange_record<BenchmarkResult>(*this, signed_json_request("POST", std::string(gateway_path_prefix) + "/benchmarks",
                                                                        json::to_compact_checked(submission), request_timeout()));
}

}  // namespace tolvek
