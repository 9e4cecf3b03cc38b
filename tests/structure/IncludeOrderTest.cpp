// The layers of the tree look only down: a folder includes only from
// folders before it in the root CMakeLists.txt's TAMSEL_LAYERS list.
// tests/, bench/ and fuzz/ may include anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
    // An unreadable path yields an empty string. Binary mode keeps line endings as they are on
    // disk.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The folders of set(TAMSEL_LAYERS ...), in order.
std::vector<std::string> readLayers(const std::string& cmakeLists) {
    // Captures everything up to the first ')', so the list itself must not contain one. No match
    // gives an empty list, which the tree test reports.
    static const std::regex block(R"(set\(TAMSEL_LAYERS([^)]*)\))");
    std::smatch m;
    if (!std::regex_search(cmakeLists, m, block))
        return {};
    std::istringstream words(m[1].str());
    std::vector<std::string> layers;
    for (std::string w; words >> w;)
        layers.push_back(w);
    return layers;
}

// Index of the layer a tree-relative path belongs to: the longest layer
// folder that is a prefix of it; -1 when none is.
int layerOf(const std::vector<std::string>& layers, const std::string& path) {
    int best = -1;
    size_t bestLength = 0;
    for (size_t i = 0; i < layers.size(); ++i) {
        // The trailing '/' stops "sim" from matching a "simulate" folder and keeps sim/bus and
        // sim/devices apart.
        const std::string prefix = layers[i] + "/";
        if (path.compare(0, prefix.size(), prefix) == 0 && prefix.size() > bestLength) {
            best = static_cast<int>(i);
            bestLength = prefix.size();
        }
    }
    return best;
}

bool isSource(const fs::path& p) {
    const std::string ext = p.extension().string();
    return ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".c" || ext == ".inc";
}

// One line per include that looks up, or per source file outside every layer.
std::vector<std::string> violations(const fs::path& root, const std::vector<std::string>& layers) {
    // Matches only quoted includes, with spaces allowed before and after '#'; angle-bracket
    // includes are never checked.
    static const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = fs::relative(it->path(), root);
        // top is the first path component, or the file name itself for a file at the root.
        const std::string top = rel.begin()->string();
        if (it->is_directory()) {
            // Disabling recursion means no file under these folders, nor under any dot folder or
            // node_modules, is ever visited.
            if (top == "tests" || top == "bench" || top == "fuzz" || top == "build" || top[0] == '.' ||
                it->path().filename() == "node_modules")
                it.disable_recursion_pending();
            continue;
        }
        // Non-source files are dropped before the layer check, so files such as the root
        // CMakeLists.txt are never reported as in no layer.
        if (!isSource(rel))
            continue;
        const std::string file = rel.generic_string();
        const int own = layerOf(layers, file);
        if (own < 0) {
            found.push_back(file + ": in no layer");
            continue;
        }
        std::istringstream lines(readFile(it->path()));
        int number = 0;
        for (std::string line; std::getline(lines, line);) {
            ++number;
            std::smatch m;
            if (!std::regex_search(line, m, include))
                continue;
            const std::string target = m[1].str();
            // A name without a folder is a neighbour of the including file.
            if (target.find('/') == std::string::npos)
                continue;
            // A target outside every layer gives -1 and is never reported. Includes from the same
            // layer or a lower one pass; only a strictly higher index counts.
            const int other = layerOf(layers, target);
            if (other > own)
                found.push_back(file + ":" + std::to_string(number) + ": " + layers[own] + " includes \"" + target +
                                "\" from " + layers[other] + ", a layer above it");
        }
    }
    // Sorting makes the report independent of directory iteration order, so tests can compare it
    // with a fixed list.
    std::sort(found.begin(), found.end());
    return found;
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines)
        out += "  " + l + "\n";
    return out;
}

class ScratchTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The random seed and the test name keep each test's scratch folder distinct, and it is
        // wiped both before and after the test.
        m_root = fs::temp_directory_path() /
                 ("tamsel-layers-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
    }
    void TearDown() override { fs::remove_all(m_root); }
    void write(const std::string& rel, const std::string& text) {
        fs::create_directories((m_root / rel).parent_path());
        // The temporary stream flushes and closes at the end of the statement, before anything
        // reads the file.
        std::ofstream(m_root / rel) << text;
    }
    fs::path m_root;
};

} // namespace

TEST(IncludeOrder, LayersAreReadFromTheRootListInOrder) {
    const auto layers = readLayers("x\nset(TAMSEL_LAYERS\n  platform trace\n  sim/bus cli)\ny");
    EXPECT_EQ(layers, (std::vector<std::string>{"platform", "trace", "sim/bus", "cli"}));
    // sim/bus and sim/model are layers of their own, not one "sim".
    EXPECT_EQ(layerOf({"sim/bus", "canopen", "sim/devices"}, "sim/devices/x/Y.h"), 2);
    EXPECT_EQ(layerOf({"sim/bus", "canopen"}, "sim/model/Y.h"), -1);
}

TEST_F(ScratchTree, AnIncludeFromAboveIsReportedWithFileAndLine) {
    write("platform/Clock.h", "#pragma once\n");
    write("trace/Trace.cpp", "#include \"platform/Clock.h\"\n#include <vector>\n");
    write("platform/Bad.cpp", "// looks up\n#include \"platform/Clock.h\"\n  #  include \"trace/Trace.h\"\n");
    write("tests/AnyTest.cpp", "#include \"trace/Trace.h\"\n");
    write("bench/AnyBench.cpp", "#include \"trace/Trace.h\"\n");
    write("fuzz/AnyFuzz.cpp", "#include \"trace/Trace.h\"\n");
    write("stray/Thing.cpp", "\n");
    // The tests, bench and fuzz files look up but are skipped, so only the two expected lines
    // remain.
    const auto found = violations(m_root, {"platform", "trace"});
    EXPECT_EQ(found, (std::vector<std::string>{
                         "platform/Bad.cpp:3: platform includes \"trace/Trace.h\" from trace, a layer above it",
                         "stray/Thing.cpp: in no layer"}));
}

TEST(IncludeOrder, NoFolderOfTheTreeIncludesFromAFolderAboveIt) {
    // TAMSEL_SOURCE_DIR has to be defined when this test is compiled; it points at the real source
    // tree.
    const fs::path root = TAMSEL_SOURCE_DIR;
    const auto layers = readLayers(readFile(root / "CMakeLists.txt"));
    // The floor of 10 layers catches a regex that found no list, or only part of one, which would
    // otherwise make every file fail or pass for the wrong reason.
    ASSERT_GE(layers.size(), 10u) << "no TAMSEL_LAYERS list in the root CMakeLists.txt";
    const auto found = violations(root, layers);
    EXPECT_TRUE(found.empty()) << joinLines(found);
}
