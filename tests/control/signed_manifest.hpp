// Update manifests for the control tests: latest_version (by default
// "1.7.0") and the given members of packages.windows_x64.hotpatch, signed as
// a release is when a signer is given.
#pragma once

#include <string>

#include "control/update/update_manifest.hpp"
#include "control/update/update_signature.hpp"
#include "support/update_signer.hpp"

namespace corvanta::testing {

inline std::string update_manifest_json(const std::string& hotpatch_members,
                                        const UpdateSigner* signer = nullptr,
                                        const std::string& more_members = "",
                                        const std::string& latest_version = "1.7.0") {
    auto text = [&](const std::string& members) {
        return R"({"latest_version":")" + latest_version + "\"," + more_members +
               R"("packages":{"windows_x64":{"hotpatch":{)" + members + "}}}}";
    };
    if (signer == nullptr) return text(hotpatch_members);
    const std::string signature = signer->sign(control::update_signed_text(*control::UpdateManifest::parse(text(hotpatch_members))));
    return text(hotpatch_members + (hotpatch_members.empty() ? "" : ",") + R"("signature":")" + signature + "\"");
}

}  // namespace corvanta::testing
