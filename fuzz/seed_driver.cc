// Runs a libFuzzer entry point once over every file of the given folders (or files), so
// that ordinary builds keep the fuzz targets compiling and their seeds clean. A missing
// seed folder fails, and so does a target that prints to standard output while it runs
// (a log line per input costs a fuzzer most of its speed): fuzz/quiet_logs.cc silences
// the log for every target.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static void runFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Standard output goes to a temporary file while the inputs run.
class OutputWatch {
public:
    OutputWatch() {
        std::fflush(stdout);
        char path[] = "/tmp/seed_output_XXXXXX";
        file_ = mkstemp(path);
        if (file_ < 0) return;
        unlink(path);
        saved_ = dup(STDOUT_FILENO);
        dup2(file_, STDOUT_FILENO);
    }
    // Restores standard output; what the inputs printed.
    std::string finish() {
        std::string text;
        if (file_ < 0) return text;
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        char buf[4096];
        ssize_t n;
        lseek(file_, 0, SEEK_SET);
        while ((n = read(file_, buf, sizeof buf)) > 0 && text.size() < 4096) text.append(buf, static_cast<size_t>(n));
        close(file_);
        return text;
    }

private:
    int file_ = -1;
    int saved_ = -1;
};

int main(int argc, char** argv) {
    OutputWatch watch;
    const auto fail = [&watch](const char* fmt, const char* arg) {
        (void)watch.finish();
        std::fprintf(stderr, fmt, arg);
        return 1;
    };
    int runs = 0;
    LLVMFuzzerTestOneInput(nullptr, 0);
    ++runs;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
                if (entry.is_regular_file()) {
                    runFile(entry.path());
                    ++runs;
                }
            }
        } else if (std::filesystem::is_regular_file(arg)) {
            runFile(arg);
            ++runs;
        } else {
            // A misnamed corpus would otherwise pass with the empty input alone.
            return fail("no seed file or folder %s\n", argv[i]);
        }
    }
    const std::string printed = watch.finish();
    if (!printed.empty()) {
        std::fprintf(stderr, "the target printed while it ran (first bytes follow):\n%s\n", printed.c_str());
        return 1;
    }
    std::printf("ran %d inputs\n", runs);
    return 0;
}
