/*
 * Builds the program's icon at a requested size from PNG images compiled into the binary. It picks
 * the smallest image whose side covers both dimensions, or else the largest, and decodes it with a
 * gdk-pixbuf PNG loader. It then scales the image bilinearly to the exact size, adds an alpha
 * channel if one is missing, and copies the pixels into blue, green, red, alpha order with an
 * all-zero mask.
 */
#include "platform/linux/own_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <span>

#include "platform/linux/own_icon_images.hpp"

namespace vexo::platform::linux_desktop {
namespace {

struct Image {
    unsigned side;
    std::span<const unsigned char> png;
};

// Smallest first.
const Image kImages[] = {{32, own_icon_32_png}, {128, own_icon_128_png}};

}  // namespace

Result<IconBitmaps> own_icon(Size size) {
    // A zero side or a side over 1024 is refused before anything is allocated, so the colour
    // buffer is at most 1024*1024*4 bytes, which is 4 MiB.
    if (size.width == 0 || size.height == 0 || size.width > 1024 || size.height > 1024)
        return fail("no icon of " + std::to_string(size.width) + "x" + std::to_string(size.height) + " pixels");
    // The largest image is the fallback, so a request above 128 pixels scales it up. For example,
    // 48x48 skips 32 and picks 128, and 200x64 fits neither image and also gets 128.
    const Image* chosen = &kImages[std::size(kImages) - 1];
    for (const auto& image : kImages)
        if (image.side >= size.width && image.side >= size.height) {
            chosen = &image;
            break;
        }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return fail("the PNG loader is missing");
    GError* error = nullptr;
    const bool read = gdk_pixbuf_loader_write(loader, chosen->png.data(), chosen->png.size(), &error) &&
                      gdk_pixbuf_loader_close(loader, &error);
    GdkPixbuf* decoded = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!decoded) {
        const std::string why = error ? error->message : "no image";
        g_clear_error(&error);
        g_object_unref(loader);
        return fail("the program's icon could not be read: " + why);
    }
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(decoded, static_cast<int>(size.width), static_cast<int>(size.height),
                                                GDK_INTERP_BILINEAR);
    g_object_unref(loader);
    if (!scaled) return fail("the program's icon could not be scaled");
    // gdk_pixbuf_add_alpha makes a separate pixbuf, which is released at the end only when it
    // differs from `scaled`. After this step every pixel has four channels, which the copy below
    // relies on.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(scaled) ? scaled : gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    IconBitmaps icon;
    icon.size = size;
    icon.color.emplace(std::size_t{size.width} * size.height * 4);
    for (std::uint32_t y = 0; y < size.height; ++y)
        for (std::uint32_t x = 0; x < size.width; ++x) {
            // Rows are `stride` bytes apart, which can be more than width*4, so the offset uses
            // the row stride and not the width.
            const guchar* from = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) + x * 4;
            std::uint8_t* to = icon.color->data() + (std::size_t{y} * size.width + x) * 4;
            // gdk-pixbuf stores red, green, blue, alpha, so the first and third bytes trade
            // places.
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
            to[3] = from[3];
        }
    // The alpha channel carries the transparency; the mask says every pixel is drawn.
    icon.mask.assign(std::size_t{size.width} * size.height * 4, 0);
    if (rgba != scaled) g_object_unref(rgba);
    g_object_unref(scaled);
    return icon;
}

}  // namespace vexo::platform::linux_desktop
