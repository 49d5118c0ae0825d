/*
 * Selects the input service that suits the session and translates keys to and from their names.
 * shared() asks the session on each call and fetches the matching service from one holder, the
 * same one that setShared() fills. Both translations walk a single table, so a name and its key
 * cannot drift apart.
 */
#include "Tavrel/platform/SyntheticInput.h"

#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/PortalSyntheticInput.h"
#include "Tavrel/platform/ReplaceableShared.h"
#include "Tavrel/platform/XTestSyntheticInput.h"

#include <array>
#include <utility>

namespace {

ReplaceableShared<SyntheticInput> sharedInput;

// A key added to the enum needs a row here and a larger array size; without the row, keyName()
// gives an empty string for it and keyNamed() never returns it.
constexpr std::array<std::pair<SyntheticInput::Key, const char16_t *>, 9> keyNames{{
    {SyntheticInput::Key::Return, u"Return"},
    {SyntheticInput::Key::Escape, u"Escape"},
    {SyntheticInput::Key::Tab, u"Tab"},
    {SyntheticInput::Key::Space, u"Space"},
    {SyntheticInput::Key::Backspace, u"Backspace"},
    {SyntheticInput::Key::Up, u"Up"},
    {SyntheticInput::Key::Down, u"Down"},
    {SyntheticInput::Key::Left, u"Left"},
    {SyntheticInput::Key::Right, u"Right"},
}};

} // namespace

SyntheticInput::~SyntheticInput() = default;

bool SyntheticInput::asksDesktopConsent() const
{
    return false;
}

// Chosen once, from the session: in a Wayland session (Tavrel native or on
// XWayland) only the compositor reaches the other applications' windows.
SyntheticInput &SyntheticInput::shared()
{
    if (DesktopSession::current().waylandSession())
        return *sharedInput.get<PortalSyntheticInput>();
    return *sharedInput.get<XTestSyntheticInput>();
}

void SyntheticInput::setShared(std::shared_ptr<SyntheticInput> input)
{
    sharedInput.set(std::move(input));
}

std::optional<SyntheticInput::Key> SyntheticInput::keyNamed(QStringView name)
{
    for (const auto &[key, text] : keyNames) {
        // Exact comparison: "Return" is found, "return" gives nothing.
        if (name == QStringView(text))
            return key;
    }
    return std::nullopt;
}

QString SyntheticInput::keyName(Key key)
{
    for (const auto &[candidate, text] : keyNames) {
        if (candidate == key)
            return QString::fromUtf16(text);
    }
    return {};
}
