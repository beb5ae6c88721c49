// The resources of the built DLL and tools, read the way Windows programs
// read them: the version resource through the version API (as Explorer's
// properties page does) and the DLL's message table through FormatMessage
// (as Event Viewer does with an event source's message file).
#include <string>
#include <vector>

#include "win32/message_file.h"

// The tools' paths, when the build has them: tools/CMakeLists.txt adds them.
#ifndef TAVMTL_TOOL_PATHS
#define TAVMTL_TOOL_PATHS ""
#endif

namespace {

using tavmtl_test::formatRecord;
using tavmtl_test::kDll;

std::string versionString(unsigned major, unsigned minor, unsigned patch) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// A binary of the build that must carry a version resource.
struct Binary {
    std::string path;
    DWORD fileType;  // VFT_DLL or VFT_APP
};

// The DLL, and the tools when the build has them (TAVMTL_TOOL_PATHS, a
// list separated by '|').
std::vector<Binary> binariesWithVersion() {
    std::vector<Binary> binaries = {{kDll, VFT_DLL}};
    std::string tools = TAVMTL_TOOL_PATHS;
    for (size_t start = 0; start < tools.size();) {
        size_t end = tools.find('|', start);
        end = end == std::string::npos ? tools.size() : end;
        binaries.push_back({tools.substr(start, end - start), VFT_APP});
        start = end + 1;
    }
    return binaries;
}

std::string fileName(const std::string &path) {
    return path.substr(path.find_last_of("/\\") + 1);
}

// The version resource of one file, read as Explorer's properties page
// reads it.
class VersionInfo {
public:
    explicit VersionInfo(const std::string &path) {
        DWORD ignored = 0;
        DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
        if (size == 0) {
            ADD_FAILURE() << path << ": no version resource, error " << GetLastError();
            return;
        }
        data_.resize(size);
        if (!GetFileVersionInfoA(path.c_str(), 0, size, data_.data())) {
            ADD_FAILURE() << path << ": GetFileVersionInfo failed, error " << GetLastError();
            data_.clear();
        }
    }

    bool valid() const { return !data_.empty(); }

    const VS_FIXEDFILEINFO *fixedPart() {
        VS_FIXEDFILEINFO *info = nullptr;
        UINT length = 0;
        if (!VerQueryValueA(data_.data(), "\\", reinterpret_cast<void **>(&info), &length) ||
            length < sizeof *info) {
            ADD_FAILURE() << "no fixed part";
            return nullptr;
        }
        return info;
    }

    // One entry of the string table that the first translation names.
    std::string stringValue(const char *name) {
        struct Translation {
            WORD language, codePage;
        } *translation = nullptr;
        UINT length = 0;
        if (!VerQueryValueA(data_.data(), "\\VarFileInfo\\Translation",
                            reinterpret_cast<void **>(&translation), &length) ||
            length < sizeof(Translation)) {
            ADD_FAILURE() << "no translation entry";
            return {};
        }
        char path[96];
        snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translation->language,
                 translation->codePage, name);
        char *value = nullptr;
        if (!VerQueryValueA(data_.data(), path, reinterpret_cast<void **>(&value), &length)) {
            ADD_FAILURE() << "no " << path;
            return {};
        }
        return value;
    }

private:
    std::string data_;
};

TEST(VersionResource, FixedPartCarriesTheBuildsVersion) {
    const DWORD high = MAKELONG(TAVMTL_VERSION_MINOR, TAVMTL_VERSION_MAJOR);
    const DWORD low = MAKELONG(0, TAVMTL_VERSION_PATCH);
    for (const Binary &binary : binariesWithVersion()) {
        SCOPED_TRACE(binary.path);
        VersionInfo version(binary.path);
        const VS_FIXEDFILEINFO *info = version.valid() ? version.fixedPart() : nullptr;
        if (info == nullptr) {
            continue;
        }
        EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
        EXPECT_EQ(info->dwFileVersionMS, high);
        EXPECT_EQ(info->dwFileVersionLS, low);
        EXPECT_EQ(info->dwProductVersionMS, high);
        EXPECT_EQ(info->dwProductVersionLS, low);
        EXPECT_EQ(info->dwFileType, binary.fileType);
        EXPECT_EQ(info->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    }
}

TEST(VersionResource, StringsNameTheBuildAndTheFile) {
    const std::string version =
        versionString(TAVMTL_VERSION_MAJOR, TAVMTL_VERSION_MINOR, TAVMTL_VERSION_PATCH);
    for (const Binary &binary : binariesWithVersion()) {
        SCOPED_TRACE(binary.path);
        VersionInfo info(binary.path);
        if (!info.valid()) {
            continue;
        }
        const std::string file = fileName(binary.path);
        const struct {
            const char *name;
            std::string expected;
        } cases[] = {
            {"FileVersion", version},
            {"ProductVersion", version},
            {"OriginalFilename", file},
            {"InternalName", file.substr(0, file.rfind('.'))},
            {"ProductName", "libTavMtlComm"},
            {"CompanyName", "libTavMtlComm developers"},
            {"LegalCopyright", "Copyright (C) libTavMtlComm developers. Apache License 2.0"},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(info.stringValue(c.name), c.expected) << c.name;
        }
        EXPECT_FALSE(info.stringValue("FileDescription").empty());
    }
}

TEST(MessageTable, ReportEventIdShowsTheReportLineAsItIs) {
    const std::string longest(1022, 'x');  // the longest line a report writes
    const std::string lines[] = {
        "2026/12/24 15:51:09 123, , FUNC=TAV::MTL::TavMsAccess::getConfig, LINE=42, "
        "ErrorCode=0x800000540000000a, , FILE=libTavMtlComm\r\n",
        // Inserts are not formatted again: a line holding % sequences comes
        // back unchanged.
        "closesocket() index=1, WSAGLE=10038 %1 %2!d! %% %s\r\n",
        longest,
    };
    // Event Viewer maps the file as data; the library's own process has it
    // loaded as code. Both must find the table.
    const DWORD loadFlags[] = {LOAD_LIBRARY_AS_DATAFILE, 0};
    for (DWORD flags : loadFlags) {
        HMODULE module = LoadLibraryExA(kDll, nullptr, flags);
        ASSERT_NE(module, nullptr) << kDll << ", flags " << flags << ", error " << GetLastError();
        for (const std::string &line : lines) {
            SCOPED_TRACE(line.substr(0, 40));
            EXPECT_EQ(formatRecord(module, line), line);
        }
        FreeLibrary(module);
    }
}

}  // namespace
