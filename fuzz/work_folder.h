// A fresh folder a fuzz target owns for the files it writes and reads back, in memory where the system
// offers it (/dev/shm), so that the disk does not set the pace; removed when the target exits.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// "<shm or temp>/quorvin-<name>-fuzz-XXXXXX", made on first use; one a target.
inline const std::filesystem::path& fuzz_work_folder(const std::string& name) {
    namespace fs = std::filesystem;
    struct Owned {
        fs::path path;
        ~Owned() {
            std::error_code error;
            fs::remove_all(path, error);
        }
    };
    static const Owned folder = [&] {
        std::error_code error;
        const fs::path base =
            fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / ("quorvin-" + name + "-fuzz-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return Owned{pattern};
    }();
    return folder.path;
}
