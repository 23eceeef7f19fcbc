#include "engine/flow_admission.hpp"

#include "engine/engine_log.hpp"

namespace corvanta::engine {

std::optional<base::DescriptorBudget::Share> admit_captured_flow(base::DescriptorBudget& budget,
                                                                 netstack::TcpStream& stream) {
    base::DescriptorBudget::Grant grant = budget.take(1);
    if (grant.shortage_began)
        lg().warn("文件描述符即将耗尽: 捕获连接已达上限 {} 个，新的捕获连接将被重置，其余描述符留给控制台与路由管理",
                  budget.capacity());
    if (grant.shortage_ended) lg().info("文件描述符已恢复充足，重新接受新的捕获连接");
    if (!grant.share) stream.abort();
    return std::move(grant.share);
}

}  // namespace corvanta::engine
