// Runs a fuzz target over saved inputs, so that the seed corpus and every
// crash input ever kept are checked by the ordinary test suite in every
// build, with no libFuzzer runtime. Arguments are files or directories (a
// directory's regular files are run in name order); a missing directory
// counts as empty, since git keeps no empty regressions folder. Replaying
// nothing at all is a failure: the test would otherwise pass unseen.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputsOf(const fs::path &arg) {
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_regular_file(arg, ec)) {
        files.push_back(arg);
    } else if (fs::is_directory(arg, ec)) {
        for (const fs::directory_entry &e : fs::directory_iterator(arg))
            if (e.is_regular_file())
                files.push_back(e.path());
        std::sort(files.begin(), files.end());
    }
    return files;
}

bool replay(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the input's size, so that AddressSanitizer sees a
    // read past its end as libFuzzer's runs would.
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), data.size());
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

} // namespace

int main(int argc, char *argv[]) {
    size_t replayed = 0;
    bool unreadable = false;
    for (int i = 1; i < argc; ++i)
        for (const fs::path &file : inputsOf(argv[i])) {
            if (replay(file))
                ++replayed;
            else
                unreadable = true;
        }
    printf("replayed %zu inputs\n", replayed);
    if (replayed == 0) {
        fprintf(stderr, "no inputs found\n");
        return 1;
    }
    return unreadable ? 1 : 0;
}
