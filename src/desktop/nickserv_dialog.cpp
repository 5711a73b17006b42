/*
 * Each opening builds a Form with all its widgets, and the content closure draws that Form every
 * frame. A button leads to start(), which marks the Form busy, copies the inputs into a request
 * and hands it to the background runner; progress lines and the outcome are posted back into the
 * same Form. update() derives the buttons and the status from the stored settings and the busy
 * flag, so it has to run after either changes. Runs and dialogs end independently, so callbacks
 * hold the Form themselves or lock a weak pointer, and check alive_ before they touch the dialog
 * object.
 */
#include "desktop/nickserv_dialog.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "base/text.h"
#include "desktop/main_view.h"

namespace qm::desktop {

using gui::FontKind;

namespace {

// The flow reads and saves the settings through the shell's service.
class ServiceSettings final : public nickservflow::Settings {
 public:
  explicit ServiceSettings(ShellService& s) : s_(s) {}
  std::string DownloadDir() const override { return s_.DownloadDir(); }
  config::IRCConfig IRCConfig() const override { return s_.IRCConfig(); }
  // The flow's edit sees only the IRC part of the settings. The settings dialog passes true here
  // to have the download folder checked even when unchanged; an IRC edit leaves the folder alone.
  Status EditIRC(const std::function<Status(config::IRCConfig&)>& edit) override {
    return s_.EditLocalSettings([&](config::LocalSettings& local) { return edit(local.IRC); }, false);
  }

 private:
  ShellService& s_;
};

}  // namespace

// ImGui has a single log per context, so a capture starts only when none is running. on_ remembers
// that this object started it, which keeps end() from finishing somebody else's log.
void DrawnTexts::begin(bool on) {
  on_ = on && !ImGui::GetCurrentContext()->LogEnabled;
  if (on_) ImGui::LogToBuffer();
}

std::string DrawnTexts::end() {
  if (!on_) return {};
  // Copied before LogFinish, which empties the buffer.
  std::string out = ImGui::GetCurrentContext()->LogBuffer.c_str();
  ImGui::LogFinish();
  on_ = false;
  return out;
}

// The 0 sets no limit on parallel runs: a run whose dialog was closed may still be going when
// another dialog starts its own. Within one Form, busy allows one run at a time.
NickServDialog::NickServDialog(gui::App& app, ShellService& service, nickservflow::ManualFunc manual)
    : app_(app), service_(service), manual_(std::move(manual)), runs_(app.poster(), 0) {}

// The closures share ownership of the flag, so they can still read it after this object is gone
// and return before using this.
NickServDialog::~NickServDialog() {
  *alive_ = false;
}

void NickServDialog::open(MainView& view, std::string host, std::string nick) {
  const Texts& t = view.texts();
  texts_ = &t;
  auto f = std::make_shared<Form>();
  f->host = std::move(host);
  f->nick = std::move(nick);
  f->heading = f->host + " · " + f->nick;
  f->status = gui::Label("", FontKind::Regular, true);
  f->progress = gui::Label(t.T("irc.desktop.progress_empty"), FontKind::Regular, true);
  f->progress.selectable = true;
  f->email.placeholder = t.T("irc.desktop.email_placeholder");
  f->code.placeholder = t.T("irc.desktop.code_placeholder");
  f->rules = gui::Check(t.T("irc.desktop.ack_short"));
  f->registerButton = gui::Button(t.T("irc.desktop.register"), gui::Icon::None, gui::Importance::High);
  f->verify = gui::Button(t.T("irc.desktop.verify"), gui::Icon::None, gui::Importance::High);
  f->resetBottom = gui::Button(t.T("irc.desktop.reset"));
  f->retry = gui::Button(t.T("irc.desktop.retry"));
  f->resetTrouble = gui::Button(t.T("irc.desktop.reset"));
  f->skip = gui::Button(t.T("irc.desktop.skip"));
  f->trouble.titles = {t.T("irc.desktop.troubleshooting")};
  f->trouble.single = false;
  // A nick that already has a stored identity starts with its registration email filled in;
  // otherwise the entry shows its placeholder.
  if (auto id = findNickServIdentity(service_.IRCConfig(), f->host, f->nick))
    f->email.text = id->RegistrationEmail;

  // The button closures are stored inside the Form, so a shared pointer in them would form a cycle
  // and the Form would never be freed.
  std::weak_ptr<Form> weak = f;
  auto action = [this, weak, alive = alive_](std::string a) {
    return [this, weak, alive, a] {
      if (!*alive) return;
      if (auto f = weak.lock()) start(f, a);
    };
  };
  f->registerButton.onTap = action("register");
  f->verify.onTap = action("verify");
  f->retry.onTap = action("retry");
  f->skip.onTap = action("unregistered");
  auto reset = [this, weak, alive = alive_] {
    if (!*alive) return;
    if (auto f = weak.lock()) confirmReset(f);
  };
  f->resetBottom.onTap = reset;
  f->resetTrouble.onTap = reset;
  // Sets button visibility and the status text before the first frame; until then every button is
  // in its default state.
  update(*f);

  gui::Dialogs::Custom spec;
  spec.title = t.T("irc.desktop.title");
  spec.dismissText = t.T("action.close");
  spec.width = 650;
  spec.height = 580;
  // This closure owns the Form for as long as the dialog keeps its spec, independent of form_.
  spec.content = [this, f, &t, alive = alive_] {
    if (!*alive) return;
    DrawnTexts drawn;
    drawn.begin(record_);
    f->layout.draw(
        "nickserv", [&] { gui::Label(f->heading, FontKind::Bold, true).draw(); },
        [&] {
          f->status.draw("##status");
          gui::Label(t.T("irc.desktop.explanation"), FontKind::Regular, true).draw();
          gui::Label(t.T("irc.desktop.email_title"), FontKind::Bold).draw();
          f->email.draw("##email");
          f->rules.draw("##rules");
          gui::Label(t.T("irc.desktop.acknowledge"), FontKind::Regular, true).draw();
          gui::Label(t.T("irc.desktop.confirm_title"), FontKind::Bold).draw();
          f->code.draw("##code");
          f->trouble.draw("trouble", [&](int) {
            f->retry.draw("retry");
            f->resetTrouble.draw("reset2");
            f->skip.draw("skip");
          });
          ImGui::Separator();
          gui::Label(t.T("irc.desktop.activity"), FontKind::Bold).draw();
          // Read before the inner area counts down, so the outer body scrolls in the same frames
          // as the progress box. With scrollToEnd at 2, the first frame scrolls, leaves 1 and
          // requests another; the second scrolls and leaves 0; from the third on the user's own
          // scrolling is left alone.
          const bool following = f->scrollToEnd > 0;
          gui::scrollArea(
              "progress", 0, 132,
              [&] {
                f->progress.draw("##progress");
                if (f->scrollToEnd > 0) {
                  ImGui::SetScrollHereY(1.0f);
                  if (--f->scrollToEnd > 0) gui::markChanged();
                }
              },
              true);
          // The box keeps its least height even where the form above leaves less of the body in view; its
          // end, where the newest line is, would then lie under the body's lower edge and that line show cut.
          if (following) ImGui::SetScrollHereY(1.0f);
        },
        [&] {
          ImGui::Separator();
          f->registerButton.draw("register");
          f->verify.draw("verify");
          f->resetBottom.draw("reset");
        });
    f->lastDrawn = drawn.end();
  };
  spec.onClosed = [this, f, alive = alive_](bool) {
    if (!*alive) return;
    // Another open() may have replaced form_ by now; closing the older dialog must not forget the
    // newer one.
    if (form_ == f) {
      form_.reset();
      parent_ = nullptr;
    }
  };
  form_ = f;
  parent_ = &view.window();
  dialog_ = parent_->dialogs().custom(std::move(spec));
}

// parent_ is null while no dialog is open, which makes this a no-op then.
void NickServDialog::close() {
  if (parent_) parent_->dialogs().close(dialog_, false);
}

void NickServDialog::run(const std::string& action) {
  if (form_) start(form_, action);
}

// Looks the identity up anew, since a finished run or another dialog may have changed it. With
// none stored, the rules get a null pointer and decide for an unknown nick.
void NickServDialog::update(Form& f) {
  const auto identity = findNickServIdentity(service_.IRCConfig(), f.host, f.nick);
  const NickServButtons b = nickServButtons(identity ? &*identity : nullptr, f.busy);
  using Bottom = NickServButtons::Bottom;
  f.status.setText(texts_->T(b.statusKey));
  f.registerButton.setVisible(b.bottom == Bottom::Register);
  f.verify.setVisible(b.bottom == Bottom::Verify);
  f.resetBottom.setVisible(b.bottom == Bottom::Reset);
  f.registerButton.setEnabled(b.registerOn);
  f.verify.setEnabled(b.verifyOn);
  f.resetBottom.setEnabled(b.resetBottomOn);
  f.retry.setEnabled(b.retryOn);
  f.resetTrouble.setEnabled(b.resetTroubleOn);
  f.skip.setEnabled(b.skipOn);
}

void NickServDialog::confirmReset(const std::shared_ptr<Form>& f) {
  if (!parent_ || f->busy) return;
  std::weak_ptr<Form> weak = f;
  parent_->dialogs().confirm(texts_->T("irc.desktop.reset"), texts_->T("irc.desktop.reset_warning"),
                             [this, weak, alive = alive_](bool yes) {
                               // The dialog may have closed while the question was open; the weak
                               // pointer then yields nothing and no reset starts. start() tests
                               // busy again, as a run may have begun meanwhile.
                               if (!*alive || !yes) return;
                               if (auto f = weak.lock()) start(f, "reset");
                             });
}

void NickServDialog::start(const std::shared_ptr<Form>& f, const std::string& action) {
  if (f->busy) return;
  // Set before update(), which reads it to decide which buttons stay enabled during the run.
  f->busy = true;
  update(*f);
  f->lines.clear();
  f->progress.setText("");

  nickservflow::Request req;
  req.Host = f->host;
  req.Nick = f->nick;
  req.Action = action;
  // The inputs are copied here on the GUI thread, so typing during the run does not alter the
  // request.
  req.Email = trim(f->email.text);
  req.Code = trim(f->code.text);
  req.RulesAcknowledged = f->rules.checked;
  std::weak_ptr<Form> weak = f;
  auto post = app_.poster();
  // Runs on the flow's side, so it only formats the line; the Form is touched in the posted
  // closure. Neither closure uses this, and lines for a Form that is gone are dropped.
  req.OnProgress = [post, weak](const download::NickServProgress& p) {
    std::string line = nickServProgressLine(p.Kind, p.Message, p.WaitSeconds);
    post([weak, line = std::move(line)]() mutable {
      auto f = weak.lock();
      // The text is rebuilt from the whole list, and only when the helper reports that the line
      // was added.
      if (f && appendProgressLine(f->lines, std::move(line))) {
        f->progress.setText(fmt::format("{}", fmt::join(f->lines, "\n")));
        f->scrollToEnd = 2;
      }
    });
  };

  // The task gets the service pointer and a copy of manual rather than this, so its work does not
  // depend on the dialog object.
  ShellService* service = &service_;
  nickservflow::ManualFunc manual = manual_;
  runs_.start<qm::Result<nickservflow::Result>>(
      [service, manual, req = std::move(req)](const Context& ctx) {
        ServiceSettings settings(*service);
        return nickservflow::Run(ctx, settings, manual, req);
      },
      [this, f, alive = alive_](qm::Result<nickservflow::Result> r) {
        if (!*alive) return;
        f->busy = false;
        std::string line;
        // The first matching outcome wins: a result that is both Identified and Pending reports
        // success. An error carries its text after the translated prefix.
        if (!r) {
          line = texts_->T("irc.desktop.failed") + ": " + r.error().text();
        } else if (r->Identified) {
          line = texts_->T("irc.desktop.success");
        } else if (r->Pending) {
          line = texts_->T("irc.desktop.pending_next");
        } else if (r->Reset || r->Unregistered) {
          line = texts_->T("irc.desktop.saved");
        }
        if (appendProgressLine(f->lines, std::move(line))) {
          f->progress.setText(fmt::format("{}", fmt::join(f->lines, "\n")));
          f->scrollToEnd = 2;
        }
        // Runs after busy was cleared and the flow has stored its changes, so the buttons now
        // offer the next step.
        update(*f);
      });
}

}  // namespace qm::desktop
