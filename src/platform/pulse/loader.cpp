/*
 * Puts forwarding objects in front of a shared library that is opened on demand. Each forwarder
 * makes its inner object on the first call that needs it, keeps it under its own mutex and passes
 * later calls on to it. All of them get the library through module(), which settles the outcome
 * once for the whole process, so a failed load is answered with the same error until the program
 * restarts.
 */
#include "platform/pulse/loader.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "audio/model/error.hpp"
#include "audio/model/records.hpp"
#include "platform/pulse/module.hpp"

namespace quorella::audio::pulse {

namespace {

namespace fs = std::filesystem;

// The text must keep its capital N at the start: input_devices() lowers that letter when it puts
// the text after its own wording.
Error unavailable(const std::string& reason) {
  return Error{ErrorCode::unavailable,
               std::string("No se pudo cargar el módulo de sonido (") + kModuleFile + "): " + reason};
}

// Opens the module once per process; later calls answer the same entry or the same error. The
// module stays open until the process ends (the objects it made may outlive any caller).
Result<const ModuleEntry*> module() {
  static std::once_flag once;
  // A placeholder only: every path through the lambda below assigns loaded before call_once
  // returns.
  static Result<const ModuleEntry*> loaded = std::unexpected(unavailable("sin intentar"));
  std::call_once(once, [] {
    std::error_code ec;
    // The link names the running executable itself, so the search doesn't depend on the working
    // directory or on how the program was called.
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
      loaded = std::unexpected(unavailable("no se encontró el programa en ejecución (" + ec.message() + ")"));
      return;
    }
    // This reason stands only when neither candidate exists; a file that is found but can't be
    // used replaces it.
    std::string reason = "no está junto al programa ni en ../lib/quorella";
    for (const fs::path& candidate :
         {program.parent_path() / kModuleFile, program.parent_path() / "../lib/quorella" / kModuleFile}) {
      // Only a missing file moves the search on. One that exists but fails to load ends it, so the
      // error tells about that file.
      if (access(candidate.c_str(), F_OK) != 0) continue;
      // Normalising folds the "..": from /opt/q/bin the second candidate becomes
      // /opt/q/lib/quorella/ plus the file name. RTLD_NOW makes an unresolved function fail here,
      // with a reason to report, and not at its first call.
      void* handle = dlopen(candidate.lexically_normal().c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        const char* why = dlerror();
        reason = why != nullptr ? why : "dlopen falló";
        break;
      }
      auto entry = reinterpret_cast<ModuleEntryFunction>(dlsym(handle, kModuleEntry));
      const ModuleEntry* e = entry != nullptr ? entry() : nullptr;
      // The number is compared before any of the entry's function pointers is used, since another
      // build may lay out the rest differently. Nothing from the library is kept on this path, so
      // it can be closed.
      if (e == nullptr || e->interface != kModuleInterface) {
        dlclose(handle);
        reason = "el módulo es de otra versión del programa";
        break;
      }
      loaded = e;
      return;
    }
    loaded = std::unexpected(unavailable(reason));
  });
  return loaded;
}

class LoadedSourceFactory final : public SourceFactory {
 public:
  Result<StartedSource> start_microphone(SourceContext context, std::optional<std::string> choice) override {
    // get() releases the mutex before it returns, so the start itself runs unlocked and one
    // source's start doesn't hold up the other's.
    auto inner = get();
    if (!inner) return std::unexpected(inner.error());
    return (*inner)->start_microphone(std::move(context), std::move(choice));
  }
  Result<StartedSource> start_system(SourceContext context) override {
    auto inner = get();
    if (!inner) return std::unexpected(inner.error());
    return (*inner)->start_system(std::move(context));
  }
  Result<StartedSource> start_application(SourceContext context, const std::string& application) override {
    auto inner = get();
    if (!inner) return std::unexpected(inner.error());
    return (*inner)->start_application(std::move(context), application);
  }

 private:
  // The module's factory, made once: both sources of a recording share its connection.
  Result<std::shared_ptr<SourceFactory>> get() {
    // The lock keeps two threads that start together from making two factories. On failure inner_
    // stays empty, and the next call gets the stored error from module().
    std::lock_guard lock(mutex_);
    if (!inner_) {
      auto entry = module();
      if (!entry) return std::unexpected(entry.error());
      inner_ = (*entry)->make_source_factory();
    }
    return inner_;
  }

  std::mutex mutex_;
  std::shared_ptr<SourceFactory> inner_;
};

class LoadedDeviceLister final : public DeviceLister {
 public:
  Result<std::vector<InputDevice>> input_devices() override {
    std::shared_ptr<DeviceLister> inner;
    {
      std::lock_guard lock(mutex_);
      if (!inner_) {
        auto entry = module();
        if (!entry) {
          // The listing's own wording (source.hpp), with the reason in lower case after it.
          std::string reason = entry.error().text;
          if (!reason.empty() && reason[0] == 'N') reason[0] = 'n';
          return failure(ErrorCode::unavailable, "No pudimos leer los micrófonos del equipo: " + reason);
        }
        inner_ = (*entry)->make_device_lister();
      }
      // The copy lets the listing run after the lock is released.
      inner = inner_;
    }
    return inner->input_devices();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<DeviceLister> inner_;
};

class LoadedApplicationLister final : public ApplicationLister {
 public:
  // Works as input_devices() does, but passes the load error on unchanged.
  Result<std::vector<AudioWindow>> audio_windows() override {
    std::shared_ptr<ApplicationLister> inner;
    {
      std::lock_guard lock(mutex_);
      if (!inner_) {
        auto entry = module();
        if (!entry) return std::unexpected(entry.error());
        inner_ = (*entry)->make_application_lister();
      }
      inner = inner_;
    }
    return inner->audio_windows();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<ApplicationLister> inner_;
};

}  // namespace

// These calls don't open the library, so they succeed even where it is missing; the error comes
// with the first real request. Each call returns a new forwarder with an inner object of its own.
std::shared_ptr<SourceFactory> load_source_factory() { return std::make_shared<LoadedSourceFactory>(); }
std::shared_ptr<DeviceLister> load_device_lister() { return std::make_shared<LoadedDeviceLister>(); }
std::shared_ptr<ApplicationLister> load_application_lister() { return std::make_shared<LoadedApplicationLister>(); }

}  // namespace quorella::audio::pulse
