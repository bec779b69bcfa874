// Owning pointers to GObjects for the shell's Linux backend and its tray.
#pragma once

#include <glib-object.h>

#include <memory>

namespace quillon::desktop {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace quillon::desktop
