// The C interface of the PDF engine as the program binds it at run time: handle
// types, the structures passed by pointer, and one function-pointer type per entry
// point. Written from the calls the program makes; `pdf_engine/` implements the
// same interface, and a stock engine build exposes it too.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pl_fpdf_document* FPDF_DOCUMENT;
typedef struct pl_fpdf_page* FPDF_PAGE;
typedef struct pl_fpdf_textpage* FPDF_TEXTPAGE;
typedef struct pl_fpdf_bitmap* FPDF_BITMAP;
typedef struct pl_fpdf_form* FPDF_FORMHANDLE;
typedef int FPDF_BOOL;
typedef unsigned long FPDF_DWORD;
typedef const char* FPDF_BYTESTRING;

// Reads from a document source: the engine asks for `size` bytes at `position`.
// Returns non-zero on success.
typedef struct {
  unsigned long m_FileLen;
  int (*m_GetBlock)(void* param, unsigned long position, unsigned char* buf, unsigned long size);
  void* m_Param;
} FPDF_FILEACCESS;

typedef struct {
  float left;
  float top;
  float right;
  float bottom;
} FS_RECTF;

typedef struct {
  float a;
  float b;
  float c;
  float d;
  float e;
  float f;
} FS_MATRIX;

// Last-error codes.
enum {
  PL_FPDF_ERR_SUCCESS = 0,
  PL_FPDF_ERR_UNKNOWN = 1,
  PL_FPDF_ERR_FILE = 2,
  PL_FPDF_ERR_FORMAT = 3,
  PL_FPDF_ERR_PASSWORD = 4,
  PL_FPDF_ERR_SECURITY = 5,
  PL_FPDF_ERR_PAGE = 6,
};

// Bitmap formats.
enum {
  PL_FPDFBitmap_Unknown = 0,
  PL_FPDFBitmap_Gray = 1,
  PL_FPDFBitmap_BGR = 2,
  PL_FPDFBitmap_BGRx = 3,
  PL_FPDFBitmap_BGRA = 4,
};

// Rendering flags the program passes.
enum {
  PL_FPDF_ANNOT = 0x01,
  PL_FPDF_LCD_TEXT = 0x02,
  PL_FPDF_REVERSE_BYTE_ORDER = 0x10,
};

typedef void (*pl_FPDF_InitLibrary)(void);
typedef void (*pl_FPDF_DestroyLibrary)(void);
typedef FPDF_DOCUMENT (*pl_FPDF_LoadCustomDocument)(FPDF_FILEACCESS* access, FPDF_BYTESTRING password);
typedef FPDF_DOCUMENT (*pl_FPDF_LoadMemDocument64)(const void* data, size_t size, FPDF_BYTESTRING password);
typedef unsigned long (*pl_FPDF_GetLastError)(void);
typedef void (*pl_FPDF_CloseDocument)(FPDF_DOCUMENT doc);
typedef unsigned long (*pl_FPDF_GetMetaText)(FPDF_DOCUMENT doc, FPDF_BYTESTRING tag, void* buffer, unsigned long buflen);
typedef int (*pl_FPDF_GetPageCount)(FPDF_DOCUMENT doc);
typedef FPDF_PAGE (*pl_FPDF_LoadPage)(FPDF_DOCUMENT doc, int index);
typedef void (*pl_FPDF_ClosePage)(FPDF_PAGE page);
typedef float (*pl_FPDF_GetPageWidthF)(FPDF_PAGE page);
typedef float (*pl_FPDF_GetPageHeightF)(FPDF_PAGE page);
typedef FPDF_BOOL (*pl_FPDFPage_GetMediaBox)(FPDF_PAGE page, float* left, float* bottom, float* right, float* top);
typedef FPDF_TEXTPAGE (*pl_FPDFText_LoadPage)(FPDF_PAGE page);
typedef void (*pl_FPDFText_ClosePage)(FPDF_TEXTPAGE text);
typedef int (*pl_FPDFText_CountChars)(FPDF_TEXTPAGE text);
typedef unsigned int (*pl_FPDFText_GetUnicode)(FPDF_TEXTPAGE text, int index);
typedef FPDF_BOOL (*pl_FPDFText_GetLooseCharBox)(FPDF_TEXTPAGE text, int index, FS_RECTF* rect);
typedef double (*pl_FPDFText_GetFontSize)(FPDF_TEXTPAGE text, int index);
typedef FPDF_BOOL (*pl_FPDFText_GetMatrix)(FPDF_TEXTPAGE text, int index, FS_MATRIX* matrix);
typedef int (*pl_FPDFText_GetBoundedText)(FPDF_TEXTPAGE text, double left, double top, double right, double bottom,
                                           unsigned short* buffer, int buflen);
typedef FPDF_BITMAP (*pl_FPDFBitmap_CreateEx)(int width, int height, int format, void* first_scan, int stride);
typedef FPDF_BOOL (*pl_FPDFBitmap_FillRect)(FPDF_BITMAP bitmap, int left, int top, int width, int height, FPDF_DWORD color);
typedef void (*pl_FPDF_RenderPageBitmap)(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x,
                                         int size_y, int rotate, int flags);
typedef void (*pl_FPDF_RenderPageBitmapWithMatrix)(FPDF_BITMAP bitmap, FPDF_PAGE page, const FS_MATRIX* matrix,
                                                   const FS_RECTF* clipping, int flags);
typedef void (*pl_FPDF_FFLDraw)(FPDF_FORMHANDLE form, FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y,
                                int size_x, int size_y, int rotate, int flags);
typedef int (*pl_FPDFBitmap_GetFormat)(FPDF_BITMAP bitmap);
typedef int (*pl_FPDFBitmap_GetWidth)(FPDF_BITMAP bitmap);
typedef int (*pl_FPDFBitmap_GetHeight)(FPDF_BITMAP bitmap);
typedef int (*pl_FPDFBitmap_GetStride)(FPDF_BITMAP bitmap);
typedef void* (*pl_FPDFBitmap_GetBuffer)(FPDF_BITMAP bitmap);
typedef void (*pl_FPDFBitmap_Destroy)(FPDF_BITMAP bitmap);

// Every entry point the binding resolves, as X(name); a library lacking one does not bind.
#define PL_FPDF_FUNCTIONS(X)          \
  X(FPDF_InitLibrary)                 \
  X(FPDF_DestroyLibrary)              \
  X(FPDF_LoadCustomDocument)          \
  X(FPDF_LoadMemDocument64)           \
  X(FPDF_GetLastError)                \
  X(FPDF_CloseDocument)               \
  X(FPDF_GetMetaText)                 \
  X(FPDF_GetPageCount)                \
  X(FPDF_LoadPage)                    \
  X(FPDF_ClosePage)                   \
  X(FPDF_GetPageWidthF)               \
  X(FPDF_GetPageHeightF)              \
  X(FPDFPage_GetMediaBox)             \
  X(FPDFText_LoadPage)                \
  X(FPDFText_ClosePage)               \
  X(FPDFText_CountChars)              \
  X(FPDFText_GetUnicode)              \
  X(FPDFText_GetLooseCharBox)         \
  X(FPDFText_GetFontSize)             \
  X(FPDFText_GetMatrix)               \
  X(FPDFText_GetBoundedText)          \
  X(FPDFBitmap_CreateEx)              \
  X(FPDFBitmap_FillRect)              \
  X(FPDF_RenderPageBitmap)            \
  X(FPDF_RenderPageBitmapWithMatrix)  \
  X(FPDF_FFLDraw)                     \
  X(FPDFBitmap_GetFormat)             \
  X(FPDFBitmap_GetWidth)              \
  X(FPDFBitmap_GetHeight)             \
  X(FPDFBitmap_GetStride)             \
  X(FPDFBitmap_GetBuffer)             \
  X(FPDFBitmap_Destroy)

#ifdef __cplusplus
}
#endif
