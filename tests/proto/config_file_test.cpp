/*
 * Runs ConfigFile through loading, saving and noticing outside edits, on real files in a temporary
 * folder. ConfigFile keeps track of the content it last read or wrote, so reload_if_changed can
 * tell a user's edit from its own save. A file that failed to load is kept under bad_path when the
 * first save replaces it. The tests write raw bytes through the fixture, call load, save or
 * reload_if_changed, and then compare the results, the files left in the folder and the captured
 * log.
 */
#include "proto/config_file.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

namespace corvanta::proto {
namespace fs = std::filesystem;
namespace {

class ConfigFileTest : public ::testing::Test {
protected:
    // Binary mode keeps the line breaks as given on Windows too. The temporary stream closes at
    // the end of the statement, so the bytes are on disk before the next step reads them.
    void write(const fs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as an empty string.
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static CorvantaConfig sample() {
        CorvantaConfig c;
        c.outbounds.push_back({"direct", OutboundProtocol::direct()});
        c.rules.push_back({"默认", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "direct"});
        return c;
    }

    // Whether some record mentions `text`.
    bool logged(std::string_view text) const {
        for (const auto& r : logs_.records())
            if (r.text.find(text) != std::string::npos) return true;
        return false;
    }

    // The order of these members matters: dir_ is initialised from folder_, and path_ from dir_.
    testing::TempFolder folder_;
    const fs::path dir_ = folder_.path();
    const fs::path path_ = dir_ / "config.yaml";
    testing::LogCapture logs_;
};

TEST_F(ConfigFileTest, MissingFileFailsAndFirstSaveCreatesIt) {
    ConfigFile file(path_);
    auto r = file.load();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "读取配置文件 " + path_.string() + " 失败");
    // Code 2 means a missing file both as a POSIX errno and as a Windows error, so one check
    // serves both.
    EXPECT_NE(r.error().root_cause().find("os error 2"), std::string::npos);
    EXPECT_EQ(logs_.records(), std::vector<testing::LogRecord>{});  // nothing to keep, nothing to tell

    ASSERT_TRUE(file.save(sample()).ok());
    EXPECT_FALSE(fs::exists(file.bad_path()));
    EXPECT_FALSE(fs::exists(dir_ / "config.yaml.tmp"));
    auto back = load_config_file(path_);
    ASSERT_TRUE(back.ok()) << back.error().debug();
    EXPECT_EQ(*back, sample());
}

TEST_F(ConfigFileTest, UnloadableFileIsKeptAsBadBeforeTheFirstSave) {
    const std::pair<const char*, std::string> cases[] = {
        {"解析配置文件 YAML 失败", "tun:\ndns:\noutbounds: []\n"},  // lacks `rules`
        {"读取配置文件", "tun: \xFF\n"},                             // not UTF-8
    };
    for (const auto& [context, bytes] : cases) {
        // The copy and the log records of the previous case would otherwise satisfy the checks
        // below.
        fs::remove(dir_ / "config.yaml.bad");
        logs_.clear();
        write(path_, bytes);
        ConfigFile file(path_);
        auto r = file.load();
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message().find(context), std::string::npos) << r.error().debug();
        EXPECT_TRUE(logged("config.yaml.bad"));
        EXPECT_EQ(read(path_), bytes);  // loading never writes

        ASSERT_TRUE(file.save(sample()).ok());
        EXPECT_EQ(read(file.bad_path()), bytes);
        ASSERT_TRUE(load_config_file(path_).ok());

        // Only the first save keeps a copy: the file it replaced was ours.
        auto second = sample();
        second.rules[0].name = "changed";
        ASSERT_TRUE(file.save(second).ok());
        EXPECT_EQ(read(file.bad_path()), bytes);
        EXPECT_EQ(*load_config_file(path_), second);
    }
}

TEST_F(ConfigFileTest, FailedSavesAreReportedAndLeaveTheFileAlone) {
    write(path_, "keep me");
    // On POSIX a rename can replace a read-only file, since it needs write access to the folder
    // alone; save has to refuse such a file all the same.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ConfigFile file(path_);
    auto r = file.save(sample());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "保存配置文件 " + path_.string() + " 失败");
    EXPECT_EQ(read(path_), "keep me");
    EXPECT_FALSE(fs::exists(dir_ / "config.yaml.tmp"));

    ConfigFile nowhere(dir_ / "missing-dir" / "config.yaml");
    EXPECT_FALSE(nowhere.save(sample()).ok());

    CorvantaConfig not_utf8 = sample();
    // The byte FF cannot occur in UTF-8, so this configuration has no valid text; the save fails
    // and leaves no file behind.
    not_utf8.tun.name = "\xFF";
    ConfigFile fresh(dir_ / "other.yaml");
    EXPECT_FALSE(fresh.save(not_utf8).ok());
    EXPECT_FALSE(fs::exists(dir_ / "other.yaml"));
}

TEST_F(ConfigFileTest, ChangesSinceTheLastReadOrWriteAreSeen) {
    ConfigFile file(path_);
    ASSERT_FALSE(file.load().ok());
    // reload_if_changed has three outcomes: an error, success with an empty optional for no
    // change, and success with the new configuration. This is true for the second alone.
    auto unchanged = [&] {
        auto r = file.reload_if_changed();
        return r.ok() && !r->has_value();
    };
    EXPECT_TRUE(unchanged());  // still missing
    ASSERT_TRUE(file.save(sample()).ok());
    EXPECT_TRUE(unchanged());  // what it wrote itself

    CorvantaConfig edited = sample();
    edited.rules.front().name = "edited";
    // The comment line changes the bytes but not the configuration read from them.
    write(path_, "# by hand\n" + *edited.to_yaml());
    auto taken = file.reload_if_changed();
    ASSERT_TRUE(taken.ok()) << taken.error().debug();
    ASSERT_TRUE(taken->has_value());
    EXPECT_EQ(**taken, edited);
    EXPECT_TRUE(unchanged());  // taken up: the reference from now on

    // Half written: refused until it loads.
    write(path_, "tun: {}\ndns: {}\noutbounds: []\nrules: [\n");
    auto broken = file.reload_if_changed();
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().message(), "解析配置文件 YAML 失败");
    // A refused text does not become the reference, so asking again fails again and does not
    // report "unchanged".
    EXPECT_FALSE(file.reload_if_changed().ok());

    write(path_, std::string("\xFF") + *sample().to_yaml());
    auto not_text = file.reload_if_changed();
    ASSERT_FALSE(not_text.ok());
    EXPECT_EQ(not_text.error().message(), "读取配置文件 " + path_.string() + " 失败");

    fs::remove(path_);
    EXPECT_TRUE(unchanged());  // gone: a save writes it again, nothing of the user's is lost
    // Sets the reference without touching the disk. "x" is no valid configuration, so the answer
    // "unchanged" shows that the content is compared before it is parsed.
    file.mark_read("x");
    write(path_, "x");
    EXPECT_TRUE(unchanged());
}

TEST_F(ConfigFileTest, FolderIsNotAConfigurationFile) {
    auto r = load_config_file(dir_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "读取配置文件 " + dir_.string() + " 失败");
}

}  // namespace
}  // namespace corvanta::proto
