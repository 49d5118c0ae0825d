/*
 * Hangs one named child on an owner and hands out tokens from it; when the owner's destruction
 * deletes its children, that child cancels them.
 */
#include "Tavrel/library/OwnerLifetime.h"

namespace {

class LifetimeChild : public QObject {
public:
    explicit LifetimeChild(QObject *owner) : QObject(owner) { setObjectName(name()); }
    ~LifetimeChild() override { m_cancellation.cancel(); }
    static QString name() { return QStringLiteral("ownerLifetime"); }
    Cancellation::Token token() const { return m_cancellation.token(); }

private:
    Cancellation m_cancellation;
};

} // namespace

namespace OwnerLifetime {

Cancellation::Token token(QObject *owner)
{
    // Direct children only: an object below the owner may carry a lifetime child of its own.
    auto *child =
        static_cast<LifetimeChild *>(owner->findChild<QObject *>(LifetimeChild::name(), Qt::FindDirectChildrenOnly));
    if (!child)
        child = new LifetimeChild(owner);
    return child->token();
}

} // namespace OwnerLifetime
