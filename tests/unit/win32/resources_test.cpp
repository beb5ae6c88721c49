// The resources of the built DLL, read the way Windows programs read them:
// the version resource through the version API (as Explorer's properties
// page does) and the message table through FormatMessage (as Event Viewer
// does with an event source's message file).
#include <string>

#include "message_file.h"

namespace {

using tavmtl_test::formatRecord;
using tavmtl_test::kDll;

std::string versionString(unsigned major, unsigned minor, unsigned patch) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

class VersionResource : public ::testing::Test {
protected:
    void SetUp() override {
        DWORD ignored = 0;
        DWORD size = GetFileVersionInfoSizeA(kDll, &ignored);
        ASSERT_NE(size, 0u) << kDll << ": no version resource, error " << GetLastError();
        data_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoA(kDll, 0, size, data_.data()));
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

    std::string data_;
};

TEST_F(VersionResource, FixedPartCarriesTheBuildsVersion) {
    VS_FIXEDFILEINFO *info = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(data_.data(), "\\", reinterpret_cast<void **>(&info), &length));
    ASSERT_GE(length, sizeof *info);
    EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
    const DWORD high = MAKELONG(TAVMTL_VERSION_MINOR, TAVMTL_VERSION_MAJOR);
    const DWORD low = MAKELONG(0, TAVMTL_VERSION_PATCH);
    EXPECT_EQ(info->dwFileVersionMS, high);
    EXPECT_EQ(info->dwFileVersionLS, low);
    EXPECT_EQ(info->dwProductVersionMS, high);
    EXPECT_EQ(info->dwProductVersionLS, low);
    EXPECT_EQ(info->dwFileType, static_cast<DWORD>(VFT_DLL));
    EXPECT_EQ(info->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
}

TEST_F(VersionResource, StringsNameTheBuildAndTheFile) {
    const std::string version =
        versionString(TAVMTL_VERSION_MAJOR, TAVMTL_VERSION_MINOR, TAVMTL_VERSION_PATCH);
    const struct {
        const char *name;
        std::string expected;
    } cases[] = {
        {"FileVersion", version},
        {"ProductVersion", version},
        {"OriginalFilename", "libTavMtlComm.dll"},
        {"InternalName", "libTavMtlComm"},
        {"ProductName", "libTavMtlComm"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stringValue(c.name), c.expected) << c.name;
    }
    EXPECT_FALSE(stringValue("FileDescription").empty());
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
