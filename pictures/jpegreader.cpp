// SPDX-License-Identifier: GPL-3.0-or-later
#include "pictures/jpegreader.h"

// jpeglib.h needs FILE and size_t declared first.
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory>

#include <jpeglib.h>

#include "core/bufstream.h"

namespace vestrel {

namespace {

struct TErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

struct TSource {
    jpeg_source_mgr pub;
    TPictureInput* input;
    // A failure of the stream itself, passed on as it is.
    std::exception_ptr failure;
    JOCTET buffer[TFPReaderJPEG::readBlock];
};

// Everything the decoding touches lives here, outside the frame that the
// error manager jumps back to, so the jump skips no destructor.
struct TDecoder {
    jpeg_decompress_struct cinfo;
    TErrorManager error;
    TSource source;
    bool created = false;
    bool refused = false;
};

void ErrorExit(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<TErrorManager*>(cinfo->err)->jump, 1);
}
void EmitMessage(j_common_ptr, int) {}
void OutputMessage(j_common_ptr) {}
void FormatMessage(j_common_ptr, char* buffer)
{
    buffer[0] = '\0';
}
void ResetErrorManager(j_common_ptr cinfo)
{
    cinfo->err->num_warnings = 0;
    cinfo->err->msg_code = 0;
}

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillInputBuffer(j_decompress_ptr cinfo)
{
    auto* source = reinterpret_cast<TSource*>(cinfo->src);
    int32_t got = 0;
    bool failed = false;
    try {
        got = source->input->Read(source->buffer, TFPReaderJPEG::readBlock);
    } catch (...) {
        source->failure = std::current_exception();
        failed = true;
    }
    if (failed) cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
    if (got <= 0) {
        // The data end inside the file: an end marker lets the library
        // finish the picture with what it has.
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        got = 2;
    }
    source->pub.next_input_byte = source->buffer;
    source->pub.bytes_in_buffer = static_cast<size_t>(got);
    return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count)
{
    auto* source = reinterpret_cast<TSource*>(cinfo->src);
    if (count <= 0) return;
    while (count > static_cast<long>(source->pub.bytes_in_buffer)) {
        count -= static_cast<long>(source->pub.bytes_in_buffer);
        FillInputBuffer(cinfo);
    }
    source->pub.next_input_byte += count;
    source->pub.bytes_in_buffer -= static_cast<size_t>(count);
}

TFPColor ConvertPixel(const jpeg_decompress_struct& cinfo, bool grey, const JSAMPLE* pixel)
{
    if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
        const int c = pixel[0], m = pixel[1], y = pixel[2], k = pixel[3];
        int low = std::min({c, m, y});
        if (low + k > 255) low = 255 - k;
        return {static_cast<uint16_t>((c - low) * 256), static_cast<uint16_t>((m - low) * 256),
                static_cast<uint16_t>((y - low) * 256), 65535};
    }
    if (grey) {
        // With quantisation on the library hands out colour-map indices; the
        // map gives the grey level each stands for.
        const auto level = static_cast<uint16_t>(cinfo.colormap[0][pixel[0]] * 256);
        return {level, level, level, 65535};
    }
    return {static_cast<uint16_t>(pixel[0] * 256), static_cast<uint16_t>(pixel[1] * 256),
            static_cast<uint16_t>(pixel[2] * 256), 65535};
}

// A picture of several scans is decoded from a buffer of every coefficient
// of the whole picture, whatever the scale: 64 two-byte values per block of
// each component.
uint64_t CoefficientBytes(const jpeg_decompress_struct& cinfo)
{
    uint64_t bytes = 0;
    for (int i = 0; i < cinfo.num_components; ++i) {
        const jpeg_component_info& component = cinfo.comp_info[i];
        bytes += uint64_t{component.width_in_blocks} * component.height_in_blocks * sizeof(JBLOCK);
    }
    return bytes;
}

struct THeaderInfo {
    int32_t width = 0, height = 0;
    bool grey = false, multiScan = false;
};

// False when the library gave up (or the file was refused); the state then
// tells why.
bool Decode(TDecoder& d, THeaderInfo& header, TPicture& picture)
{
    if (setjmp(d.error.jump)) return false;
    jpeg_create_decompress(&d.cinfo);
    d.created = true;
    d.cinfo.src = &d.source.pub;
    jpeg_read_header(&d.cinfo, TRUE);
    header.width = static_cast<int32_t>(d.cinfo.image_width);
    header.height = static_cast<int32_t>(d.cinfo.image_height);
    header.grey = d.cinfo.jpeg_color_space == JCS_GRAYSCALE;
    header.multiScan = jpeg_has_multiple_scans(&d.cinfo);
    // Other component counts would make the pixel conversion read past the row.
    const int components = d.cinfo.num_components;
    const bool cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
    if ((components != 1 && components != 3 && components != 4) || (cmyk && components != 4)) {
        d.refused = true;
        return false;
    }
    // What the header claims decides before anything of that size is
    // allocated: a damaged or carved picture can claim any size.
    if (!TFPReaderJPEG::DecodeFits(header.width, header.height, header.multiScan ? CoefficientBytes(d.cinfo) : 0)) {
        d.refused = true;
        return false;
    }
    // Whatever the library allocates beyond that stays within the same bound.
    d.cinfo.mem->max_memory_to_use = static_cast<long>(TFPReaderJPEG::maxDecoderBytes);
    d.cinfo.scale_num = 1;
    d.cinfo.scale_denom = static_cast<unsigned>(TFPReaderJPEG::ScaleDenominator(header.width, header.height));
    d.cinfo.do_block_smoothing = FALSE;
    if (header.grey) d.cinfo.out_color_space = JCS_GRAYSCALE;
    if (d.cinfo.out_color_space == JCS_GRAYSCALE) {
        d.cinfo.quantize_colors = TRUE;
        d.cinfo.desired_number_of_colors = 236;
    }
    d.cinfo.dct_method = JDCT_IFAST;
    d.cinfo.two_pass_quantize = FALSE;
    d.cinfo.dither_mode = JDITHER_ORDERED;
    jpeg_start_decompress(&d.cinfo);
    const bool grey = d.cinfo.out_color_space == JCS_GRAYSCALE;
    // Row widths of fewer bytes than a pixel conversion reads are refused.
    const int needed = cmyk ? 4 : grey ? 1 : 3;
    if (d.cinfo.output_components < needed) {
        d.refused = true;
        return false;
    }
    // Beyond what the library's smallest scale reaches, every step-th pixel
    // of every step-th row is kept.
    const JDIMENSION longer = std::max(d.cinfo.output_width, d.cinfo.output_height);
    const JDIMENSION step = (longer + TFPReaderJPEG::maxSide - 1) / TFPReaderJPEG::maxSide;
    picture.SetSize(static_cast<int32_t>((d.cinfo.output_width + step - 1) / step),
                    static_cast<int32_t>((d.cinfo.output_height + step - 1) / step));
    JSAMPARRAY row = (*d.cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&d.cinfo), JPOOL_IMAGE,
                                                   d.cinfo.output_width * static_cast<JDIMENSION>(d.cinfo.output_components), 1);
    const auto stride = static_cast<size_t>(d.cinfo.output_components);
    JDIMENSION y = 0;
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        if (jpeg_read_scanlines(&d.cinfo, row, 1) == 0) break;
        if (y % step == 0)
            for (JDIMENSION x = 0; x < d.cinfo.output_width; x += step)
                picture.SetColor(static_cast<int32_t>(x / step), static_cast<int32_t>(y / step),
                                 ConvertPixel(d.cinfo, grey, row[0] + stride * x));
        ++y;
    }
    jpeg_finish_decompress(&d.cinfo);
    return true;
}

}  // namespace

bool TFPReaderJPEG::DecodeFits(int64_t width, int64_t height, uint64_t coefficientBytes)
{
    return width > 0 && height > 0 && static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= maxPixels &&
           coefficientBytes <= maxDecoderBytes;
}

int TFPReaderJPEG::ScaleDenominator(int64_t width, int64_t height)
{
    const int64_t longer = std::max(width, height);
    const int64_t wanted = std::min<int64_t>(longer, thumbnailSide);
    int denominator = 1;
    for (int d = 2; d <= 8; d *= 2)
        if ((longer + d - 1) / d >= wanted) denominator = d;
    return denominator;
}

void TFPReaderJPEG::ReadPicture(TStream& stream, TPicture& picture)
{
    width_ = height_ = 0;
    grey_ = multiScan_ = false;
    TPictureInput input(stream);
    // A memory stream is decoded from its first byte, wherever it stands.
    if (dynamic_cast<TMemoryStream*>(&stream) || dynamic_cast<TBufMemoryStream*>(&stream)) input.Seek(0);
    if (input.AtEnd()) return;

    auto decoder = std::make_unique<TDecoder>();
    TDecoder& d = *decoder;
    d.cinfo.err = jpeg_std_error(&d.error.pub);
    d.error.pub.error_exit = ErrorExit;
    d.error.pub.emit_message = EmitMessage;
    d.error.pub.output_message = OutputMessage;
    d.error.pub.format_message = FormatMessage;
    d.error.pub.reset_error_mgr = ResetErrorManager;
    d.source.input = &input;
    d.source.pub.init_source = InitSource;
    d.source.pub.fill_input_buffer = FillInputBuffer;
    d.source.pub.skip_input_data = SkipInputData;
    d.source.pub.resync_to_restart = jpeg_resync_to_restart;
    d.source.pub.term_source = TermSource;
    struct TDestroy {
        TDecoder& d;
        ~TDestroy()
        {
            if (d.created) jpeg_destroy_decompress(&d.cinfo);
        }
    } destroy{d};
    THeaderInfo header;
    const bool ok = Decode(d, header, picture);
    width_ = header.width;
    height_ = header.height;
    grey_ = header.grey;
    multiScan_ = header.multiScan;
    if (ok) return;
    if (d.source.failure) std::rethrow_exception(d.source.failure);
    throw Exception("JPEG error");
}

}  // namespace vestrel
