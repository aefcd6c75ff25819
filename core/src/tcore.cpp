#include "tcore.hpp"

namespace tolvek {

// Until the computation lands, T-CORE@1 refuses every ticket as a failure of
// the package (never as a result).
std::expected<void, TaskError> TcorePackage::validate(const TaskTicket&) const {
    return std::unexpected(TaskError{TaskError::Failed{"T-CORE@1 is not available in this build"}});
}

std::expected<RunOutput, TaskError> TcorePackage::run(const TaskTicket& ticket) const {
    if (auto ok = validate(ticket); !ok) return std::unexpected(std::move(ok.error()));
    return std::unexpected(TaskError{TaskError::Failed{"T-CORE@1 is not available in this build"}});
}

}  // namespace tolvek
