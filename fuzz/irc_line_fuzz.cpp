// Any server line through the line rules: the split, formatting removal, the NickServ and bot tests and the
// wait reading never crash, and what they produce keeps its promises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "download/irc/irc_line.h"
#include "download/irc/irc_notices.h"
#include "download/irc/irc_watch.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::download;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  IRCLine p = parseIRCLine(line);
  QM_FUZZ_CHECK(p.command == qm::toUpper(p.command));
  QM_FUZZ_CHECK(p.trailing == qm::trimSpace(p.trailing));
  for (const auto& param : p.params) QM_FUZZ_CHECK(!param.empty() && param.find(' ') == std::string::npos);
  QM_FUZZ_CHECK(p.hasTrailing || p.trailing.empty());

  const std::string plain = stripIRCFormatting(line);
  QM_FUZZ_CHECK(qm::validUtf8(plain));
  QM_FUZZ_CHECK(plain.find_first_of("\x02\x03\x0f\x16\x1d\x1f") == std::string::npos);
  QM_FUZZ_CHECK(stripIRCFormatting(plain) == plain);
  const std::string text = nickServText(line);
  QM_FUZZ_CHECK(text == qm::trimSpace(text));

  // Whatever the line says, NickServ is only its sender: a line whose sender is not NickServ (other
  // service-like nicks are users' nicks) is never classified as NickServ's.
  const std::string nick(p.arg(0));
  const std::string sender = p.senderNick();
  if (sender != "nickserv") {
    QM_FUZZ_CHECK(!isNickServSource(line, nick));
    QM_FUZZ_CHECK(!isNickServIdentifySuccess(line, nick));
    QM_FUZZ_CHECK(!isNickServRegisterSuccess(line, nick));
    QM_FUZZ_CHECK(!nickServRegisterWait(line, nick).found);
  }
  (void)isNickServIdentifyFailure(line, nick);
  (void)isNickServPromptToIdentify(line, nick);
  (void)isNickServAlreadyRegistered(line, nick);
  (void)isNickServRegisterFailure(line, nick);
  // The +r mode is never a user's to set: only the server (no "!" in the prefix) or NickServ.
  if (isIdentifiedModeLine(line, nick))
    QM_FUZZ_CHECK(p.prefix.find('!') == std::string::npos || sender == "nickserv");
  // A KICK is judged by its channel and target alone.
  if (kickedFromRequiredChannel(line, "alice", {"#pre"}))
    QM_FUZZ_CHECK(p.command == "KICK" && qm::toLower(p.arg(0)) == "#pre" && qm::equalFold(p.arg(1), "alice"));
  (void)isAuthRequiredMessage(line);
  (void)parseWaitDuration(line, std::chrono::seconds(30));
  auto wait = nickServRegisterWait(line, nick);
  QM_FUZZ_CHECK(!wait.found || wait.wait > std::chrono::nanoseconds::zero());

  (void)isSelectedDCCOffer(line, sender, nick);
  auto bot = selectedBotDirectMessage(line, sender, nick);
  QM_FUZZ_CHECK(bot.found || bot.text.empty());

  // A line accepted for writing can never carry a second command.
  if (checkIRCLineOut(line))
    QM_FUZZ_CHECK(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  return 0;
}
