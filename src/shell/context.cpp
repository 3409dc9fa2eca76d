// Wiring of the application context into the shell: the command authority decides access, the
// asset source answers the local asset origin, the manifest's icon is the default window icon.
#include <utility>

#include "assets/serving.h"
#include "shell/app.h"

namespace shell {

AppBuilder& AppBuilder::context(std::shared_ptr<const manifest::AppContext> context) {
  access_ = [context](const manifest::CommandCall& call) {
    return context->authority.check_command_access(call);
  };
  responder_ = [context](std::string_view url) {
    assets::AssetAnswer answer = assets::serve_local_asset(context->assets, url);
    LocalResponse response;
    response.status = answer.status;
    response.content_type = std::move(answer.content_type);
    for (auto& h : answer.headers) {
      response.headers.emplace_back(std::move(h.name), std::move(h.value));
    }
    response.body = std::move(answer.body);
    return response;
  };
  if (context->icon != nullptr) {
    icon_ = Icon{manifest::WindowIcon::kWidth, manifest::WindowIcon::kHeight,
                 std::vector<std::uint8_t>(context->icon->rgba.begin(), context->icon->rgba.end())};
  }
  context_ = std::move(context);
  return *this;
}

} // namespace shell
