#include "apps/corvanta/run_service.hpp"

#include <asio/io_context.hpp>

#include "apps/corvanta/engine_from_file.hpp"
#include "base/log.hpp"

namespace corvanta::apps::cli {

base::Result<void> run_service(asio::io_context& io, const std::filesystem::path& config) {
    base::log::target("corvanta").info("加载配置文件: {}", config.string());
    auto engine = engine_from_file(config);
    if (!engine) return std::move(engine).error();
    return base::Error("流量引擎的运行部分尚未并入本分支");
}

}  // namespace corvanta::apps::cli
