// The capture sources and the microphone listing over platform layers: what the recording
// controller and the command surface get from a platform (PulseAudio: platform/pulse/pulse.hpp).
//
// Each recording gets fresh platform layers from the makers: the microphone thread and the
// system-audio thread each own theirs for the whole recording.
#pragma once

#include <functional>
#include <memory>

#include "audio/capture/application.hpp"
#include "audio/capture/apps.hpp"
#include "audio/capture/devices.hpp"
#include "audio/capture/microphone.hpp"
#include "audio/capture/output_host.hpp"
#include "audio/capture/source.hpp"
#include "audio/capture/system.hpp"
#include "audio/pipeline/pacer.hpp"

namespace quorella::audio {

using OutputHostMaker = std::function<std::shared_ptr<OutputHost>()>;

class HostSourceFactory final : public SourceFactory {
 public:
  // `make_apps` (may be empty): the platform's per-application capture.
  HostSourceFactory(InputHostMaker make_input, OutputHostMaker make_output,
                    std::shared_ptr<Pacer> pacer = sleeping_pacer(), AppHostMaker make_apps = {})
      : make_input_(std::move(make_input)),
        make_output_(std::move(make_output)),
        make_apps_(std::move(make_apps)),
        pacer_(std::move(pacer)) {}

  Result<StartedSource> start_microphone(SourceContext context, std::optional<std::string> choice) override {
    return spawn_microphone(make_input_(), std::move(context), std::move(choice), pacer_);
  }
  Result<StartedSource> start_system(SourceContext context) override {
    return spawn_system(make_output_(), std::move(context), pacer_);
  }
  Result<StartedSource> start_application(SourceContext context, const std::string& application) override {
    if (!make_apps_) return start_system(std::move(context));
    return spawn_application(make_apps_(), std::move(context), application, pacer_);
  }

 private:
  InputHostMaker make_input_;
  OutputHostMaker make_output_;
  AppHostMaker make_apps_;
  std::shared_ptr<Pacer> pacer_;
};

}  // namespace quorella::audio
