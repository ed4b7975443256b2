// The built-in records of the bulk analyser: formats known by a fixed byte
// string at a fixed offset and with no structure that is walked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vestrel {

struct TBulkSignatureRow {
    std::string_view mime;
    std::string_view ext;
    int16_t offset;
    std::string_view bytes;
};

struct TBulkTwoPartRow {
    std::string_view mime;
    std::string_view ext;
    std::string_view sig1;
    int16_t ofs1;
    std::string_view sig2;
    int16_t ofs2;
};

constexpr size_t bulkSignatureRowCount = 181;
constexpr size_t bulkTwoPartRowCount = 18;
extern const TBulkSignatureRow bulkSignatureRows[bulkSignatureRowCount];
extern const TBulkTwoPartRow bulkTwoPartRows[bulkTwoPartRowCount];

}  // namespace vestrel
