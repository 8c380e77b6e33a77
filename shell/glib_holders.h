#pragma once

// Move-only owners of the GLib, GObject, JavaScriptCore and WebKit references the window host
// keeps beyond one call. Every reference the host owns is in one of these: none is given back
// by hand, so none is given back twice or forgotten on an early return.

#include <glib-object.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

namespace zuno::shell {

// How one reference-counted type gives its reference back and takes another. Only the types
// specialised here have holders: holding any other type fails to compile instead of being
// released with the wrong function.
template <class T>
struct ReferenceCounting;

template <class T>
struct GObjectCounting {
  static void release(T* object) { g_object_unref(object); }
  static T* add(T* object) { return static_cast<T*>(g_object_ref(object)); }
};

template <>
struct ReferenceCounting<GObject> : GObjectCounting<GObject> {};
template <>
struct ReferenceCounting<GInputStream> : GObjectCounting<GInputStream> {};
template <>
struct ReferenceCounting<GdkPixbuf> : GObjectCounting<GdkPixbuf> {};
template <>
struct ReferenceCounting<GtkApplication> : GObjectCounting<GtkApplication> {};
template <>
struct ReferenceCounting<JSCContext> : GObjectCounting<JSCContext> {};
template <>
struct ReferenceCounting<JSCValue> : GObjectCounting<JSCValue> {};
template <>
struct ReferenceCounting<WebKitUserContentManager> : GObjectCounting<WebKitUserContentManager> {};
template <>
struct ReferenceCounting<WebKitURISchemeRequest> : GObjectCounting<WebKitURISchemeRequest> {};
template <>
struct ReferenceCounting<GTask> : GObjectCounting<GTask> {};

template <>
struct ReferenceCounting<GBytes> {
  static void release(GBytes* bytes) { g_bytes_unref(bytes); }
  static GBytes* add(GBytes* bytes) { return g_bytes_ref(bytes); }
};
template <>
struct ReferenceCounting<WebKitScriptMessageReply> {
  static void release(WebKitScriptMessageReply* reply) { webkit_script_message_reply_unref(reply); }
  static WebKitScriptMessageReply* add(WebKitScriptMessageReply* reply) {
    return webkit_script_message_reply_ref(reply);
  }
};
template <>
struct ReferenceCounting<WebKitUserScript> {
  static void release(WebKitUserScript* script) { webkit_user_script_unref(script); }
  static WebKitUserScript* add(WebKitUserScript* script) { return webkit_user_script_ref(script); }
};

template <class T>
struct ReleaseReference {
  void operator()(T* object) const { ReferenceCounting<T>::release(object); }
};

// One reference to a T, given back when the holder goes.
template <class T>
using Owned = std::unique_ptr<T, ReleaseReference<T>>;

// Holds a reference the caller already owns: what a "transfer full" function returned.
template <class T>
Owned<T> adopt(T* object) {
  return Owned<T>(object);
}

// Takes a reference of its own to an object the caller only borrows ("transfer none"), such as
// a signal's argument that must outlive the handler.
template <class T>
Owned<T> take_reference(T* object) {
  return Owned<T>(object ? ReferenceCounting<T>::add(object) : nullptr);
}

struct FreeError {
  void operator()(GError* error) const { g_error_free(error); }
};
using OwnedError = std::unique_ptr<GError, FreeError>;

// Text allocated by GLib (g_strdup and the like), given back with g_free.
struct FreeText {
  void operator()(char* text) const { g_free(text); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

// The GError** argument of a GLib call, filling `owner` when the call returns:
//   OwnedError error;
//   if (!g_application_register(app, nullptr, error_out(error))) ...
class ErrorOut {
 public:
  explicit ErrorOut(OwnedError& owner) : owner_(owner) { owner_.reset(); }
  ~ErrorOut() { owner_.reset(raw_); }
  ErrorOut(const ErrorOut&) = delete;
  ErrorOut& operator=(const ErrorOut&) = delete;
  operator GError**() { return &raw_; }

 private:
  OwnedError& owner_;
  GError* raw_ = nullptr;
};

inline ErrorOut error_out(OwnedError& owner) {
  return ErrorOut(owner);
}

// The error's message; a call may fail without setting one.
inline std::string error_message(const OwnedError& error) {
  return error && error->message ? error->message : "unknown error";
}

}  // namespace zuno::shell
