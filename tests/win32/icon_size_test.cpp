// The tray icon's size at each common scale, and that quillon.exe's icon
// group holds an image of exactly that size, so none is drawn scaled.
// Usage: icon_size_test <quillon.exe>
#include <windows.h>

#include <cstdio>
#include <iterator>

#include "platform/windows/tray_icon_size.h"

namespace {

// The width of the group's image that Windows picks for `size`, from its PNG
// header; 0 when there is none.
int picked_image_width(HMODULE exe, int size) {
    HRSRC group = FindResourceW(exe, MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
    if (!group) return 0;
    auto* directory = static_cast<BYTE*>(LockResource(LoadResource(exe, group)));
    int id = LookupIconIdFromDirectoryEx(directory, TRUE, size, size, LR_DEFAULTCOLOR);
    HRSRC image = FindResourceW(exe, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3));  // RT_ICON
    if (!image || SizeofResource(exe, image) < 24) return 0;
    const auto* png = static_cast<const BYTE*>(LockResource(LoadResource(exe, image)));
    return png[16] << 24 | png[17] << 16 | png[18] << 8 | png[19];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    HMODULE exe = LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
    if (!exe) {
        std::printf("FAIL: cannot open %ls\n", argv[1]);
        return 1;
    }
    const struct {
        UINT dpi;
        int size;
    } cases[] = {{96, 16}, {120, 20}, {144, 24}, {192, 32}, {240, 40}};
    int failures = 0;
    for (const auto& scale : cases) {
        int size = quillon::desktop::backend::small_icon_size(scale.dpi);
        int width = picked_image_width(exe, size);
        if (size != scale.size || width != size) {
            std::printf("FAIL: at %u DPI the icon is %d px (not %d) and its image %d px\n", scale.dpi, size, scale.size,
                        width);
            ++failures;
        }
    }
    std::printf("%d passed, %d failed\n", static_cast<int>(std::size(cases)) - failures, failures);
    return failures == 0 ? 0 : 1;
}
