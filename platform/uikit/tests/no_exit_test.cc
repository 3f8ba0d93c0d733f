// The app never ends the process itself: terminating goes through the application
// object (will-terminate, queues stopped, event loop left). This check keeps calls of
// the C library's exit functions out of the app's sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

TEST(AppSources, NeverCallExit) {
    namespace fs = std::filesystem;
    fs::path app = fs::path(ZQE_SOURCE_DIR) / "app";
    if (!fs::exists(app)) GTEST_SKIP() << "no app sources yet";
    const std::regex call(R"((^|[^\w.>:])(std::)?(_?exit|_Exit|quick_exit)\s*\()");
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(app)) {
        auto ext = e.path().extension();
        if (!e.is_regular_file() || (ext != ".cc" && ext != ".h" && ext != ".cpp" && ext != ".mm")) continue;
        std::ifstream in(e.path());
        std::string line;
        for (int n = 1; std::getline(in, line); ++n)
            if (std::regex_search(line, call)) found.push_back(e.path().string() + ":" + std::to_string(n) + ": " + line);
    }
    std::ostringstream all;
    for (auto& f : found) all << f << "\n";
    EXPECT_TRUE(found.empty()) << "use UIApplication::terminate() instead:\n" << all.str();
}

}  // namespace
