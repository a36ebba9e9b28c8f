// DIB to PNG and back with WIC. The DIB side is read and written here by
// hand, so that what a picture means (which byte is alpha, when a zero alpha
// is opaque, which row comes first) is decided in one place and does not
// depend on how each Windows version's BMP codec reads a header; WIC only
// compresses and decompresses PNG from and to plain BGR or BGRA rows, handed
// over a strip at a time so that no full-size copy of the pixels is made
// beside the DIB.
//
// COM: each call initialises COM on its thread (multithreaded) and undoes
// it before returning; a thread already in a single-threaded apartment is
// used as it is. Every interface is released before COM is left. ole32 is
// bound at the first picture (diag/ole_late.h), and WIC's windowscodecs.dll
// is loaded by COM for the factory: neither is in memory before then.
#include "clip/image.h"

#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <stdlib.h>
#include <string.h>

#include "diag/fault.h"
#include "diag/ole_late.h"

namespace {

enum {
    INFO_HEADER_SIZE = 40, // BITMAPINFOHEADER
    V2_HEADER_SIZE = 52,   // up to the three colour masks
    V3_HEADER_SIZE = 56,   // and the alpha mask
    V5_HEADER_SIZE = 124,
    COMPRESSION_RGB = 0,
    COMPRESSION_BITFIELDS = 3,
    COMPRESSION_ALPHABITFIELDS = 6
};

uint32_t read_le32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint16_t read_le16(const unsigned char *p) {
    return (uint16_t)(p[0] | p[1] << 8);
}

void write_le32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

// One colour mask: where its bits start and how many there are.
struct Channel {
    uint32_t mask;
    int shift;
    uint32_t max; // the largest value the mask holds
};

Channel channel_of(uint32_t mask) {
    Channel c = {mask, 0, 0};
    if (mask != 0) {
        while (((mask >> c.shift) & 1u) == 0) {
            c.shift++;
        }
        c.max = mask >> c.shift;
    }
    return c;
}

// The 8-bit value of channel `c` in pixel `value`.
unsigned char channel_value(const Channel &c, uint32_t value) {
    if (c.max == 0) {
        return 0;
    }
    uint32_t v = (value & c.mask) >> c.shift;
    return (unsigned char)((v * 255u * 2 + c.max) / (c.max * 2));
}

struct Dib {
    uint32_t width;
    uint32_t height;
    int top_down;
    unsigned bpp;
    int masked;                   // BI_BITFIELDS, or the 16-bit BI_RGB layout
    Channel colour[3];            // red, green, blue
    Channel alpha;                // mask 0: no alpha channel
    const unsigned char *palette; // RGBQUADs, for 8 bits or less
    uint32_t palette_count;
    const unsigned char *pixels;
    uint32_t stride;
};

// Reads the header of the DIB block; 0, or -1 for anything it does not
// describe completely within `size`.
int parse_dib(const unsigned char *dib, uint32_t size, Dib *out) {
    if (dib == nullptr || size < INFO_HEADER_SIZE) {
        return -1;
    }
    uint32_t header = read_le32(dib);
    int32_t width = (int32_t)read_le32(dib + 4);
    int32_t height = (int32_t)read_le32(dib + 8);
    unsigned planes = read_le16(dib + 12);
    unsigned bpp = read_le16(dib + 14);
    uint32_t compression = read_le32(dib + 16);
    uint32_t colours_used = read_le32(dib + 32);
    if (header < INFO_HEADER_SIZE || header > size || width <= 0 || height == 0 ||
        height == INT32_MIN || planes != 1) {
        return -1;
    }
    memset(out, 0, sizeof *out);
    out->width = (uint32_t)width;
    out->top_down = height < 0;
    out->height = height < 0 ? (uint32_t)-height : (uint32_t)height;
    out->bpp = bpp;
    uint64_t offset = header;
    uint32_t masks[4] = {0, 0, 0, 0};
    if (compression == COMPRESSION_BITFIELDS || compression == COMPRESSION_ALPHABITFIELDS) {
        if (bpp != 16 && bpp != 32) {
            return -1;
        }
        unsigned count = compression == COMPRESSION_ALPHABITFIELDS ? 4 : 3;
        const unsigned char *at = dib + INFO_HEADER_SIZE;
        if (header == INFO_HEADER_SIZE) {
            // The masks follow a BITMAPINFOHEADER; later headers hold them.
            offset += 4 * count;
        } else if (header < V3_HEADER_SIZE) {
            count = 3;
            if (header < V2_HEADER_SIZE) {
                return -1;
            }
        } else {
            count = 4;
        }
        if (offset > size) {
            return -1;
        }
        for (unsigned i = 0; i < count; i++) {
            masks[i] = read_le32(at + 4 * i);
        }
        out->masked = 1;
    } else if (compression == COMPRESSION_RGB) {
        if (bpp == 16) {
            masks[0] = 0x7c00, masks[1] = 0x03e0, masks[2] = 0x001f;
            out->masked = 1;
        } else if (bpp == 32) {
            // The fourth byte, which Windows programs use for alpha.
            masks[0] = 0xff0000, masks[1] = 0xff00, masks[2] = 0xff, masks[3] = 0xff000000;
        } else if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) {
            return -1;
        }
    } else {
        return -1; // RLE, JPEG, PNG inside a DIB: not from the clipboard's programs
    }
    for (int i = 0; i < 3; i++) {
        out->colour[i] = channel_of(masks[i]);
    }
    out->alpha = channel_of(masks[3]);
    if (out->masked && (masks[0] == 0 || masks[1] == 0 || masks[2] == 0)) {
        return -1;
    }
    uint32_t palette_count = colours_used;
    if (bpp <= 8) {
        if (palette_count == 0 || palette_count > (1u << bpp)) {
            palette_count = 1u << bpp;
        }
    } else if (palette_count > 256) {
        return -1;
    }
    // Above 8 bits a colour table is only an optimisation hint: skipped.
    out->palette = dib + offset;
    out->palette_count = bpp <= 8 ? palette_count : 0;
    offset += 4ull * palette_count;
    uint64_t stride = ((uint64_t)out->width * bpp + 31) / 32 * 4;
    uint64_t pixel_bytes = stride * out->height;
    if ((uint64_t)out->width * out->height > IMAGE_PIXELS_MAX || offset > size ||
        pixel_bytes > size - offset) {
        return -1;
    }
    out->pixels = dib + offset;
    out->stride = (uint32_t)stride;
    return 0;
}

// The DIB's row `y` counted from the top.
const unsigned char *dib_row(const Dib &d, uint32_t y) {
    return d.pixels + (size_t)d.stride * (d.top_down ? y : d.height - 1 - y);
}

// 1 when the picture has an alpha channel that matters: one that is neither
// zero everywhere (Windows programs leave it so in opaque pictures) nor 255
// everywhere. Reads the alpha alone, and stops at the first pixel that
// settles it.
int alpha_matters(const Dib &d) {
    if (d.alpha.mask == 0 || (d.bpp != 16 && d.bpp != 32)) {
        return 0;
    }
    int seen = 0, translucent = 0;
    for (uint32_t y = 0; y < d.height; y++) {
        const unsigned char *row = dib_row(d, y);
        for (uint32_t x = 0; x < d.width; x++) {
            unsigned a;
            if (!d.masked) {
                a = row[4 * x + 3]; // 32-bit BI_RGB: the fourth byte
            } else {
                uint32_t v = d.bpp == 16 ? read_le16(row + 2 * x) : read_le32(row + 4 * x);
                a = channel_value(d.alpha, v);
            }
            seen |= a != 0;
            translucent |= a != 255;
        }
        if (seen && translucent) {
            return 1;
        }
    }
    return 0;
}

// Fills `out` with row `y` (from the top) of the DIB: `bytes` 4 gives BGRA
// (alpha as the DIB has it, 255 where it has none), 3 gives BGR.
void convert_row(const Dib &d, uint32_t y, unsigned char *out, unsigned bytes) {
    const unsigned char *row = dib_row(d, y);
    if (d.bpp == 24 && bytes == 3) {
        memcpy(out, row, (size_t)d.width * 3);
        return;
    }
    if (d.bpp == 32 && !d.masked) {
        if (bytes == 4) {
            memcpy(out, row, (size_t)d.width * 4);
        } else {
            for (uint32_t x = 0; x < d.width; x++, out += 3, row += 4) {
                out[0] = row[0];
                out[1] = row[1];
                out[2] = row[2];
            }
        }
        return;
    }
    for (uint32_t x = 0; x < d.width; x++, out += bytes) {
        unsigned char alpha = 255;
        if (d.bpp <= 8) {
            unsigned bits = d.bpp;
            unsigned index =
                (row[x * bits / 8] >> (8 - bits - (x * bits % 8))) & ((1u << bits) - 1);
            if (index < d.palette_count) {
                memcpy(out, d.palette + 4 * index, 3);
            } else {
                memset(out, 0, 3);
            }
        } else if (d.bpp == 24) {
            memcpy(out, row + 3 * x, 3);
        } else {
            uint32_t v = d.bpp == 16 ? read_le16(row + 2 * x) : read_le32(row + 4 * x);
            out[0] = channel_value(d.colour[2], v);
            out[1] = channel_value(d.colour[1], v);
            out[2] = channel_value(d.colour[0], v);
            if (d.alpha.mask != 0) {
                alpha = channel_value(d.alpha, v);
            }
        }
        if (bytes == 4) {
            out[3] = alpha;
        }
    }
}

template <typename T> void release(T *&p) {
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}

// COM on this thread for the length of one conversion.
struct ComScope {
    int entered; // 1: CoUninitialize when done
};

int com_enter(ComScope *scope) {
    HRESULT hr = ole_co_initialize_ex(COINIT_MULTITHREADED);
    scope->entered = SUCCEEDED(hr);
    // RPC_E_CHANGED_MODE: the thread is in a single-threaded apartment,
    // where WIC works as well.
    return SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE ? 0 : -1;
}

void com_leave(ComScope *scope) {
    if (scope->entered) {
        ole_co_uninitialize();
    }
}

IWICImagingFactory *create_factory() {
    int err;
    if (fault_hit("CoCreateInstance", &err)) {
        SetLastError((DWORD)err);
        return nullptr;
    }
    IWICImagingFactory *factory = nullptr;
    HRESULT hr =
        ole_co_create_instance(CLSID_WICImagingFactory, IID_IWICImagingFactory, (void **)&factory);
    return SUCCEEDED(hr) ? factory : nullptr;
}

// Asks the encoder for the Sub filter on every row. Measured here on a
// 1920 x 1080 picture, against the adaptive default: a screenshot encodes in
// about 125 ms instead of 170 to a PNG 6 % smaller, noise in 460 ms instead
// of 740; unlike no filter at all it keeps gradients and photos small. An
// encoder that does not know the option encodes with its default, so this
// is always true.
bool choose_filter(IPropertyBag2 *options) {
    PROPBAG2 option;
    memset(&option, 0, sizeof option);
    option.pstrName = (LPOLESTR)L"FilterOption";
    VARIANT value;
    memset(&value, 0, sizeof value);
    value.vt = VT_UI1;
    value.bVal = (BYTE)WICPngFilterSub;
    options->Write(1, &option, &value);
    return true;
}

// Rows converted and handed to the encoder at a time: a strip small enough
// to stay in the cache, large enough that the calls cost nothing.
const uint32_t STRIP_ROWS = 16;

// Hands the DIB's rows to `frame` top-down, a strip at a time, as `bytes`
// bytes a pixel (3: BGR, 4: BGRA); 0 or -1.
int write_rows(IWICBitmapFrameEncode *frame, const Dib &d, unsigned bytes) {
    uint32_t stride = d.width * bytes;
    unsigned char *strip = (unsigned char *)malloc((size_t)stride * STRIP_ROWS);
    if (strip == nullptr) {
        return -1;
    }
    int result = 0;
    for (uint32_t y = 0; y < d.height && result == 0; y += STRIP_ROWS) {
        uint32_t rows = d.height - y < STRIP_ROWS ? d.height - y : STRIP_ROWS;
        for (uint32_t i = 0; i < rows; i++) {
            convert_row(d, y + i, strip + (size_t)stride * i, bytes);
        }
        if (FAILED(frame->WritePixels(rows, stride, stride * rows, strip))) {
            result = -1;
        }
    }
    free(strip);
    return result;
}

// The PNG of the DIB's pixels, `bytes` bytes a pixel (3: 24bppBGR, 4:
// 32bppBGRA); 0 or -1.
int encode_png(IWICImagingFactory *factory, const Dib &d, unsigned bytes, unsigned char **png,
               uint32_t *png_size) {
    const WICPixelFormatGUID &format =
        bytes == 4 ? GUID_WICPixelFormat32bppBGRA : GUID_WICPixelFormat24bppBGR;
    IStream *stream = nullptr;
    IWICBitmapEncoder *encoder = nullptr;
    IWICBitmapFrameEncode *frame = nullptr;
    IPropertyBag2 *options = nullptr;
    int result = -1;
    WICPixelFormatGUID chosen = format;
    HGLOBAL memory = nullptr;
    STATSTG stat;
    if (SUCCEEDED(ole_create_stream_on_hglobal(nullptr, TRUE, &stream)) &&
        SUCCEEDED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) &&
        SUCCEEDED(encoder->Initialize(stream, WICBitmapEncoderNoCache)) &&
        SUCCEEDED(encoder->CreateNewFrame(&frame, &options)) && choose_filter(options) &&
        SUCCEEDED(frame->Initialize(options)) && SUCCEEDED(frame->SetSize(d.width, d.height)) &&
        SUCCEEDED(frame->SetPixelFormat(&chosen)) && IsEqualGUID(chosen, format) &&
        write_rows(frame, d, bytes) == 0 && SUCCEEDED(frame->Commit()) &&
        SUCCEEDED(encoder->Commit()) && SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME)) &&
        stat.cbSize.QuadPart <= UINT32_MAX &&
        SUCCEEDED(ole_get_hglobal_from_stream(stream, &memory))) {
        uint32_t length = (uint32_t)stat.cbSize.QuadPart;
        unsigned char *copy = (unsigned char *)malloc(length > 0 ? length : 1);
        const void *bytes = GlobalLock(memory);
        if (copy != nullptr && bytes != nullptr) {
            memcpy(copy, bytes, length);
            *png = copy;
            *png_size = length;
            copy = nullptr;
            result = 0;
        }
        if (bytes != nullptr) {
            GlobalUnlock(memory);
        }
        free(copy);
    }
    release(options);
    release(frame);
    release(encoder);
    release(stream);
    return result;
}

// Copies the decoded rows of `source` (`bytes` 3: 24bppBGR, 4: 32bppBGRA)
// into `rows`, 32-bit bottom-up rows of width * 4 bytes (alpha 255 for
// BGR), a strip at a time; 0 or -1.
int copy_rows(IWICBitmapSource *source, unsigned bytes, uint32_t width, uint32_t height,
              unsigned char *rows) {
    uint32_t stride = width * bytes;
    unsigned char *strip = (unsigned char *)malloc((size_t)stride * STRIP_ROWS);
    if (strip == nullptr) {
        return -1;
    }
    int result = 0;
    for (uint32_t y = 0; y < height && result == 0; y += STRIP_ROWS) {
        uint32_t count = height - y < STRIP_ROWS ? height - y : STRIP_ROWS;
        WICRect rect = {0, (INT)y, (INT)width, (INT)count};
        if (FAILED(source->CopyPixels(&rect, stride, stride * count, strip))) {
            result = -1;
            break;
        }
        for (uint32_t i = 0; i < count; i++) {
            const unsigned char *from = strip + (size_t)stride * i;
            // A CF_DIB with a positive height is bottom-up.
            unsigned char *to = rows + (size_t)width * 4 * (height - 1 - (y + i));
            if (bytes == 4) {
                memcpy(to, from, (size_t)width * 4);
                continue;
            }
            for (uint32_t x = 0; x < width; x++, to += 4, from += 3) {
                to[0] = from[0];
                to[1] = from[1];
                to[2] = from[2];
                to[3] = 255;
            }
        }
    }
    free(strip);
    return result;
}

// Decodes the PNG into `rows` (bottom-up, width * 4 bytes each); 0 or -1.
// The decoder's own BGR or BGRA rows are taken as they are; any other
// layout (grey, a palette, 16 bits a channel) through WIC's converter (the
// factory's own: WICConvertBitmapSource would make windowscodecs.dll an
// import, loaded at start).
int decode_png(IWICImagingFactory *factory, const unsigned char *png, uint32_t size, uint32_t width,
               uint32_t height, unsigned char *rows) {
    IWICStream *stream = nullptr;
    IWICBitmapDecoder *decoder = nullptr;
    IWICBitmapFrameDecode *frame = nullptr;
    IWICFormatConverter *converted = nullptr;
    UINT w = 0, h = 0;
    WICPixelFormatGUID format;
    int result = -1;
    if (SUCCEEDED(factory->CreateStream(&stream)) &&
        SUCCEEDED(stream->InitializeFromMemory((BYTE *)png, size)) &&
        SUCCEEDED(factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, &decoder)) &&
        SUCCEEDED(decoder->Initialize(stream, WICDecodeMetadataCacheOnDemand)) &&
        SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(frame->GetSize(&w, &h)) &&
        w == width && h == height && SUCCEEDED(frame->GetPixelFormat(&format))) {
        if (IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) {
            result = copy_rows(frame, 3, width, height, rows);
        } else if (IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA)) {
            result = copy_rows(frame, 4, width, height, rows);
        } else if (SUCCEEDED(factory->CreateFormatConverter(&converted)) &&
                   SUCCEEDED(converted->Initialize(frame, GUID_WICPixelFormat32bppBGRA,
                                                   WICBitmapDitherTypeNone, nullptr, 0.0,
                                                   WICBitmapPaletteTypeCustom))) {
            result = copy_rows(converted, 4, width, height, rows);
        }
    }
    release(converted);
    release(frame);
    release(decoder);
    release(stream);
    return result;
}

} // namespace

int image_png_from_dib(const unsigned char *dib, uint32_t size, unsigned char **png,
                       uint32_t *png_size) {
    Dib d;
    if (parse_dib(dib, size, &d) != 0) {
        return -1;
    }
    // Opaque: three bytes a pixel make a smaller PNG, faster (colour type 2,
    // the same pixels).
    unsigned bytes = alpha_matters(d) ? 4 : 3;
    int result = -1;
    ComScope com;
    if (com_enter(&com) == 0) {
        IWICImagingFactory *factory = create_factory();
        if (factory != nullptr) {
            result = encode_png(factory, d, bytes, png, png_size);
            factory->Release();
        }
        com_leave(&com);
    }
    return result;
}

int image_dib_from_png(const unsigned char *png, uint32_t size, uint64_t max_pixels,
                       unsigned char **dib, uint32_t *dib_size) {
    uint32_t width, height;
    if (image_png_size(png, size, &width, &height) != 0) {
        return -1;
    }
    uint64_t pixels = (uint64_t)width * height;
    // Decided on the header alone: nothing is allocated or decoded for a
    // picture too large to take.
    if (pixels > max_pixels || pixels * 4 + INFO_HEADER_SIZE > UINT32_MAX ||
        pixels * 4 > SIZE_MAX / 2) {
        return -1;
    }
    uint32_t stride = width * 4;
    uint32_t total = INFO_HEADER_SIZE + stride * height;
    unsigned char *block = (unsigned char *)malloc(total);
    if (block == nullptr) {
        return -1;
    }
    int result = -1;
    ComScope com;
    if (com_enter(&com) == 0) {
        IWICImagingFactory *factory = create_factory();
        if (factory != nullptr) {
            result = decode_png(factory, png, size, width, height, block + INFO_HEADER_SIZE);
            factory->Release();
        }
        com_leave(&com);
    }
    if (result != 0) {
        free(block);
        return -1;
    }
    memset(block, 0, INFO_HEADER_SIZE);
    write_le32(block, INFO_HEADER_SIZE);
    write_le32(block + 4, width);
    write_le32(block + 8, height);
    block[12] = 1;  // planes
    block[14] = 32; // bits a pixel; compression BI_RGB (0)
    write_le32(block + 20, stride * height);
    *dib = block;
    *dib_size = total;
    return 0;
}
