// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/jpegdecodecheck.h"

// jpeglib.h needs FILE and size_t declared first.
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "signatures/datastream.h"

namespace vestrel {

namespace {

constexpr int32_t readChunk = 65536;
// Coefficient buffers of a progressive picture beyond this are not made: its
// check is left undone rather than taking the memory of a large picture.
constexpr long checkMemory = 96L << 20;
// Once every line is decoded only the end marker is missing; trailing
// segments before it are allowed this many bytes.
constexpr int64_t trailerReach = 65536;

struct TCheckErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

struct TCheckSource {
    jpeg_source_mgr pub;
    TComfortDataStream* stream;
    // The next byte to hand to the decoder, and the first it may not have.
    int64_t next;
    int64_t stop;
    std::vector<JOCTET> buffer;

    int64_t consumed() const { return next - static_cast<int64_t>(pub.bytes_in_buffer); }
};

// Lives outside the frame the error manager jumps back to, so the jump
// skips no destructor.
struct TCheck {
    jpeg_decompress_struct cinfo;
    TCheckErrors errors;
    TCheckSource source;
    std::vector<JSAMPLE> line;
    TJpegDecodeCheck::TVerdict verdict = TJpegDecodeCheck::TVerdict::Cut;
    int64_t fault = 0;
    // Set once every line is decoded: the picture then ends there unless only
    // segments and the end marker follow.
    int64_t linesEnd = 0;
    bool created = false;
    bool whole = false;
};

TCheck& CheckOf(j_common_ptr cinfo)
{
    // The decompress struct is the first member of the check.
    return *reinterpret_cast<TCheck*>(cinfo);
}

bool MeansUnsupported(int code)
{
    switch (code) {
        case JERR_BAD_PRECISION:
        case JERR_NOT_COMPILED:
        case JERR_NO_BACKING_STORE:
        case JERR_OUT_OF_MEMORY:
        case JERR_SOF_UNSUPPORTED:
        case JERR_IMAGE_TOO_BIG:
        case JERR_WIDTH_OVERFLOW:
            return true;
        default:
            return false;
    }
}

// The warnings that say the coded data is not what the headers promise;
// the others (an unknown JFIF version, an odd colour transform) are no
// damage.
bool MeansCorrupt(int code)
{
    switch (code) {
        case JWRN_EXTRANEOUS_DATA:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_JPEG_EOF:
        case JWRN_MUST_RESYNC:
        case JWRN_NOT_SEQUENTIAL:
        case JWRN_TOO_MUCH_DATA:
            return true;
        default:
            return false;
    }
}

[[noreturn]] void Fail(TCheck& check, int64_t fault)
{
    check.verdict = TJpegDecodeCheck::TVerdict::Cut;
    check.fault = check.linesEnd > 0 ? check.linesEnd : std::max<int64_t>(fault, 0);
    std::longjmp(check.errors.jump, 1);
}

void ErrorExit(j_common_ptr cinfo)
{
    TCheck& check = CheckOf(cinfo);
    if (MeansUnsupported(cinfo->err->msg_code)) {
        check.verdict = TJpegDecodeCheck::TVerdict::Unchecked;
        std::longjmp(check.errors.jump, 1);
    }
    Fail(check, check.source.consumed());
}

void EmitMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0 || !MeansCorrupt(cinfo->err->msg_code)) return;
    TCheck& check = CheckOf(cinfo);
    int64_t fault = check.source.consumed();
    if (cinfo->err->msg_code == JWRN_EXTRANEOUS_DATA) {
        // Said once the marker after the junk is read: the junk is the fault.
        fault -= 2 + std::max(0, cinfo->err->msg_parm.i[0]);
    } else if (cinfo->err->msg_code == JWRN_HIT_MARKER) {
        fault -= 2;
    }
    Fail(check, fault);
}

void OutputMessage(j_common_ptr) {}
void FormatMessage(j_common_ptr, char* buffer)
{
    buffer[0] = '\0';
}
void ResetErrors(j_common_ptr cinfo)
{
    cinfo->err->num_warnings = 0;
    cinfo->err->msg_code = 0;
}

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr cinfo)
{
    TCheck& check = CheckOf(reinterpret_cast<j_common_ptr>(cinfo));
    TCheckSource& source = check.source;
    const int64_t want = std::min<int64_t>(readChunk, source.stop - source.next);
    int32_t got = 0;
    if (want > 0 && source.stream->Seek(source.next, TSeekOrigin::Beginning) == source.next)
        got = source.stream->Read(source.buffer.data(), static_cast<int32_t>(want));
    if (got <= 0) Fail(check, source.next);
    source.next += got;
    source.pub.next_input_byte = source.buffer.data();
    source.pub.bytes_in_buffer = static_cast<size_t>(got);
    return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count)
{
    TCheckSource& source = CheckOf(reinterpret_cast<j_common_ptr>(cinfo)).source;
    if (count <= 0) return;
    if (static_cast<size_t>(count) <= source.pub.bytes_in_buffer) {
        source.pub.next_input_byte += count;
        source.pub.bytes_in_buffer -= static_cast<size_t>(count);
        return;
    }
    // A segment longer than what is buffered is skipped without reading it.
    source.next += count - static_cast<long>(source.pub.bytes_in_buffer);
    source.pub.bytes_in_buffer = 0;
    if (source.next > source.stop) source.next = source.stop;
}

// The end of the last restart marker in [from, to), or from when there is
// none: the intervals before it decoded.
int64_t AfterLastRestart(TComfortDataStream& stream, int64_t from, int64_t to)
{
    int64_t found = from;
    bool afterFF = false;
    for (int64_t at = from; at < to;) {
        const auto count = static_cast<int32_t>(std::min<int64_t>(readChunk, to - at));
        if (stream.Seek(at, TSeekOrigin::Beginning) != at) break;
        const uint8_t* data = stream.getData(count);
        if (!data) break;
        for (int32_t i = 0; i < count; ++i) {
            if (afterFF && data[i] >= 0xD0 && data[i] <= 0xD7) found = at + i + 1;
            afterFF = data[i] == 0xFF;
        }
        at += count;
    }
    return found;
}

bool DecodeAll(TCheck& check, TJpegDecodeCheck& answer)
{
    jpeg_decompress_struct& cinfo = check.cinfo;
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return false;
    answer.scanStart = check.source.consumed();
    // A check needs the coded data read, not the picture: the smallest
    // scale keeps the output to a few bytes per block.
    cinfo.scale_num = 1;
    cinfo.scale_denom = 8;
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
    cinfo.do_block_smoothing = FALSE;
    if (!jpeg_start_decompress(&cinfo)) return false;
    const auto stride = static_cast<size_t>(cinfo.output_width) * static_cast<size_t>(cinfo.output_components);
    check.line.resize(std::max<size_t>(stride, 1));
    JSAMPROW row = check.line.data();
    while (cinfo.output_scanline < cinfo.output_height)
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) return false;
    check.linesEnd = check.source.consumed();
    check.source.stop = std::min(check.source.stop, check.linesEnd + trailerReach);
    if (!jpeg_finish_decompress(&cinfo)) return false;
    answer.end = check.source.consumed() - 1;
    return true;
}

}  // namespace

TJpegDecodeCheck CheckJpegDecodes(TComfortDataStream& stream, int64_t start, int64_t limit)
{
    TJpegDecodeCheck answer;
    auto check = std::make_unique<TCheck>();
    jpeg_decompress_struct& cinfo = check->cinfo;
    cinfo.err = jpeg_std_error(&check->errors.pub);
    check->errors.pub.error_exit = ErrorExit;
    check->errors.pub.emit_message = EmitMessage;
    check->errors.pub.output_message = OutputMessage;
    check->errors.pub.format_message = FormatMessage;
    check->errors.pub.reset_error_mgr = ResetErrors;

    TCheckSource& source = check->source;
    source.stream = &stream;
    source.next = start;
    source.stop = start + std::max<int64_t>(limit, 0);
    source.buffer.resize(readChunk);
    source.pub.init_source = InitSource;
    source.pub.fill_input_buffer = FillInput;
    source.pub.skip_input_data = SkipInput;
    source.pub.resync_to_restart = jpeg_resync_to_restart;
    source.pub.term_source = TermSource;

    if (setjmp(check->errors.jump) == 0) {
        jpeg_create_decompress(&cinfo);
        check->created = true;
        cinfo.src = &source.pub;
        cinfo.mem->max_memory_to_use = checkMemory;
        check->whole = DecodeAll(*check, answer);
    }
    if (check->created) jpeg_destroy_decompress(&cinfo);

    if (check->whole) {
        answer.verdict = TJpegDecodeCheck::TVerdict::Whole;
    } else if (check->verdict == TJpegDecodeCheck::TVerdict::Unchecked) {
        answer.verdict = TJpegDecodeCheck::TVerdict::Unchecked;
    } else {
        answer.verdict = TJpegDecodeCheck::TVerdict::Cut;
        int64_t end = std::max(check->fault, start);
        if (answer.scanStart > 0 && end > answer.scanStart) {
            const int64_t restart = AfterLastRestart(stream, answer.scanStart, end);
            if (restart > answer.scanStart) end = restart;
        }
        answer.end = end;
    }
    stream.setLittleEndian(true);
    return answer;
}

}  // namespace vestrel
