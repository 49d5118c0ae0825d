#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/ScriptedGlobalHotKey.h"
#include "Tavrel/platform/ScriptedOwnerAuthenticator.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/services/widgets/TavrelQuickAccess.h"
#include "Tavrel/services/widgets/QuickMessageDelegate.h"
#include "Tavrel/services/widgets/TavrelQuickAccessPreference.h"
#include "Tavrel/services/widgets/TavrelQuickConversation.h"
#include "tests/windows/WindowsFixture.h"

#include <QCheckBox>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QListView>
#include <QSignalSpy>
#include <QStyledItemDelegate>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QTest>

class QuickAccessTest : public QObject {
    Q_OBJECT
    std::unique_ptr<WindowsFixture> m_world;
    ScriptedGlobalHotKey *m_key = nullptr;
    std::unique_ptr<TavrelQuickAccess> m_quick;

    AssistantStore *store() { return m_world->store.get(); }
    TavrelQuickConversation *conversationView()
    {
        return m_quick->panel() ? m_quick->panel()->findChild<TavrelQuickConversation *>() : nullptr;
    }

private Q_SLOTS:
    void init()
    {
        m_world = std::make_unique<WindowsFixture>();
        auto key = std::make_unique<ScriptedGlobalHotKey>();
        m_key = key.get();
        m_quick = std::make_unique<TavrelQuickAccess>(std::move(key));
    }
    void cleanup()
    {
        m_quick.reset();
        m_world.reset();
        TavrelPrivacy::shared().setLocked(false);
    }

    void attachGrabsByDefault()
    {
        m_quick->attach(store());
        QVERIFY(m_key->isGrabbed());
        QCOMPARE(m_key->key, QKeySequence(Qt::ALT | Qt::Key_Space));
        QVERIFY(!m_quick->error());
        m_quick->configure(false);
        QVERIFY(!m_key->isGrabbed());
        QCOMPARE(Preferences::standard().boolValue(QStringLiteral("quickAccessEnabled"), true), false);
        m_quick->configure(true);
        m_quick->configure(true);
        QVERIFY(m_key->isGrabbed());
        m_quick->stop();
        QVERIFY(!m_key->isGrabbed());
    }

    void failures_data()
    {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("error");
        QTest::newRow("no global keys here")
            << int(GlobalHotKey::Outcome::unavailable) << "Le raccourci global n’a pas pu être activé.";
        QTest::newRow("another client holds it")
            << int(GlobalHotKey::Outcome::taken)
            << "Le raccourci Alt+Espace est déjà utilisé par une autre application.";
    }
    void failures()
    {
        QFETCH(int, outcome);
        QFETCH(QString, error);
        m_key->next = GlobalHotKey::Outcome(outcome);
        m_quick->attach(store());
        QCOMPARE(m_quick->error(), std::optional<QString>(error));
        // The preference stays on; the row shows why it does not work.
        QVERIFY(TavrelQuickAccess::enabled());
        TavrelQuickAccessPreference row(m_quick.get());
        QVERIFY(row.toggle()->isChecked());
        QCOMPARE(row.errorLabel()->text(), error);
        // Switching off clears the error.
        row.toggle()->click();
        QVERIFY(!m_quick->error());
        QVERIFY(!row.errorLabel()->isVisibleTo(&row));
    }

    // The reason is kept as a state: a row built after a language change
    // says it in the new language.
    void failureFollowsTheLanguage()
    {
        m_key->next = GlobalHotKey::Outcome::taken;
        m_quick->attach(store());
        store()->setInterfaceLanguage(QStringLiteral("en"));
        QCOMPARE(m_quick->error(),
                 std::optional<QString>(QStringLiteral("The shortcut Alt+Space is already used by another application.")));
        TavrelQuickAccessPreference row(m_quick.get());
        QCOMPARE(row.errorLabel()->text(),
                 QStringLiteral("The shortcut Alt+Space is already used by another application."));
        store()->setInterfaceLanguage(QStringLiteral("fr"));
    }

    // A stored key that every application needs for typing is never taken
    // for the whole desktop; the row says why.
    void storedKeyMustHaveAModifier_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("grabbed");
        QTest::newRow("a bare letter") << "A" << false;
        QTest::newRow("Shift and a letter") << "Shift+A" << false;
        QTest::newRow("a bare Return") << "Return" << false;
        QTest::newRow("Ctrl, Alt and a letter") << "Ctrl+Alt+K" << true;
        QTest::newRow("a function key") << "F9" << true;
        QTest::newRow("Super and Space") << "Meta+Space" << true;
        // Taken from every other application: copy, paste, select all...
        QTest::newRow("copy") << "Ctrl+C" << false;
        QTest::newRow("paste") << "Ctrl+V" << false;
        QTest::newRow("select all") << "Ctrl+A" << false;
        QTest::newRow("undo") << "Ctrl+Z" << false;
        QTest::newRow("redo") << "Ctrl+Shift+Z" << false;
        QTest::newRow("save") << "Ctrl+S" << false;
        QTest::newRow("find") << "Ctrl+F" << false;
    }

    void storedKeyMustHaveAModifier()
    {
        QFETCH(QString, stored);
        QFETCH(bool, grabbed);
        Preferences::standard().set(QStringLiteral("quickAccessShortcut"), stored);
        m_quick->attach(store());
        QCOMPARE(m_key->grabs, grabbed ? 1 : 0);
        QCOMPARE(m_key->isGrabbed(), grabbed);
        TavrelQuickAccessPreference row(m_quick.get());
        if (grabbed) {
            QVERIFY(!m_quick->error());
            QCOMPARE(m_key->key, QKeySequence(stored, QKeySequence::PortableText));
        } else {
            QVERIFY(row.errorLabel()->isVisibleTo(&row));
            QVERIFY(row.errorLabel()->text().contains(TavrelQuickAccess::needsModifierText()));
        }
    }

    // The field records one chord: the Return that confirms it is not part
    // of the key, and what is shown is what is stored and grabbed.
    void keyFieldRecordsOneChord_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("stored");
        QTest::newRow("Ctrl+Alt+K then Return")
            << int(Qt::Key_K) << int(Qt::ControlModifier | Qt::AltModifier) << "Ctrl+Alt+K";
        QTest::newRow("F9 then Return") << int(Qt::Key_F9) << int(Qt::NoModifier) << "F9";
        QTest::newRow("a bare A is refused") << int(Qt::Key_A) << int(Qt::NoModifier) << "";
        QTest::newRow("copy is refused") << int(Qt::Key_C) << int(Qt::ControlModifier) << "";
    }

    void keyFieldRecordsOneChord()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, stored);
        m_quick->attach(store());
        TavrelQuickAccessPreference row(m_quick.get());
        row.show();
        QKeySequenceEdit *edit = row.keyEdit();
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QTest::keyClick(edit, Qt::Key_Return);
        const QKeySequence expected =
            stored.isEmpty() ? QKeySequence(Qt::ALT | Qt::Key_Space) : QKeySequence(stored, QKeySequence::PortableText);
        QCOMPARE(edit->keySequence(), expected);
        QCOMPARE(edit->keySequence().count(), 1);
        QCOMPARE(TavrelQuickAccess::key(), expected);
        QCOMPARE(m_key->key, expected);
        QVERIFY(m_key->isGrabbed());
        QCOMPARE(row.errorLabel()->isVisibleTo(&row), stored.isEmpty());
        if (stored.isEmpty()) {
            QCOMPARE(row.errorLabel()->text(), TavrelQuickAccess::needsModifierText());
            QVERIFY(!Preferences::standard().string(QStringLiteral("quickAccessShortcut")));
        }
    }

    void keyTextFollowsTheInterfaceLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        QTest::newRow("French Space") << "fr"
                                      << "Alt+Space"
                                      << "Alt+Espace";
        QTest::newRow("English Space") << "en"
                                       << "Alt+Space"
                                       << "Alt+Space";
        QTest::newRow("German Ctrl and Shift") << "de"
                                               << "Ctrl+Shift+K"
                                               << "Strg+Umschalt+K";
        QTest::newRow("Italian Return") << "it"
                                        << "Ctrl+Return"
                                        << "Ctrl+Invio";
        QTest::newRow("Spanish Super") << "es"
                                       << "Meta+Space"
                                       << "Super+Espacio";
    }

    void keyTextFollowsTheInterfaceLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), language);
        Preferences::standard().set(QStringLiteral("quickAccessShortcut"), key);
        QCOMPARE(TavrelQuickAccess::keyText(), expected);
        TavrelQuickAccessPreference row(m_quick.get());
        QVERIFY(row.toggle()->text().contains(expected));
    }

    void showNeedsAStoreThatIsNotResetting()
    {
        m_quick->show();
        QVERIFY(!m_quick->panel());
        m_quick->attach(store());
        Async::waitFor(store()->prepareForReset());
        m_key->press();
        QCoreApplication::processEvents();
        QVERIFY(!m_quick->panel());
    }

    // An expired leave delay locks before the panel appears.
    void showReportsTheReturnFirst()
    {
        auto owner = std::make_shared<ScriptedOwnerAuthenticator>();
        owner->results = {OwnerAuthenticator::Result::authenticated, OwnerAuthenticator::Result::authenticated};
        TavrelPrivacy::setSharedAuthenticator(owner);
        TavrelPrivacy &privacy = TavrelPrivacy::shared();
        QVERIFY(Async::waitFor(privacy.setEnabled(true)));
        privacy.setDelay(60);
        privacy.didLeave(RecordDate::now() - 120);
        QVERIFY(!privacy.locked());
        m_quick->attach(store());
        m_quick->show();
        QVERIFY(privacy.locked());
        QVERIFY(m_quick->panel()->isVisible());
        // While locked nothing is sent.
        conversationView()->questionField()->setPlainText(QStringLiteral("Bonjour"));
        conversationView()->send();
        QVERIFY(!conversationView()->conversationID());
        privacy.setLocked(false);
        QVERIFY(Async::waitFor(privacy.setEnabled(false)));
        TavrelPrivacy::setSharedAuthenticator(nullptr);
    }

    void blankQuestionDoesNothing()
    {
        m_quick->attach(store());
        m_quick->show();
        TavrelQuickConversation *view = conversationView();
        view->questionField()->setPlainText(QStringLiteral("  \n "));
        QVERIFY(!view->sendButton()->isEnabled());
        const qsizetype before = store()->conversations().size();
        view->send();
        QCOMPARE(store()->conversations().size(), before);
        QVERIFY(!view->conversationID());
    }

    // Without an engine that can answer: the conversation is made and
    // selected, the draft set, nothing sent, the question kept.
    void noEngineKeepsTheQuestion()
    {
        m_world->availability.setStatus(ModelAvailability::Status::unavailable);
        QTRY_VERIFY(store()->availableEngines().isEmpty());
        // Nothing visible: opening all projects has to make a conversation.
        const QList<Conversation> existing = store()->conversations();
        for (const Conversation &conversation : existing)
            store()->trashConversation(conversation.id);
        const qsizetype before = store()->conversations().size();
        m_quick->attach(store());
        m_quick->show();
        TavrelQuickConversation *view = conversationView();
        QVERIFY(view->engineName()->isVisibleTo(view));
        view->questionField()->setPlainText(QStringLiteral("Quelle heure est-il ?"));
        QVERIFY(!view->sendButton()->isEnabled());
        QTest::keyClick(view->questionField(), Qt::Key_Return);
        QVERIFY(view->conversationID());
        QCOMPARE(store()->selectedID(), view->conversationID());
        QCOMPARE(store()->draft(), QStringLiteral("Quelle heure est-il ?"));
        QCOMPARE(view->questionField()->toPlainText(), QStringLiteral("Quelle heure est-il ?"));
        // Exactly one conversation was made for it.
        QCOMPARE(store()->conversations().size(), before + 1);
        const QUuid bound = *view->conversationID();
        QTest::keyClick(view->questionField(), Qt::Key_Return);
        QCOMPARE(store()->conversations().size(), before + 1);
        QCOMPARE(*view->conversationID(), bound);

        // Trashed in the main window: the panel asks again.
        store()->trashConversation(bound);
        QVERIFY(view->emptyPrompt()->isVisibleTo(view));
    }

    // Each streamed piece of an answer redraws its own row: the panel never
    // resets its list or measures the other rows again; a new exchange adds
    // its rows.
    void streamedAnswerUpdatesOneRow()
    {
        m_quick->attach(store());
        m_quick->show();
        TavrelQuickConversation *view = conversationView();
        view->questionField()->setPlainText(QStringLiteral("Bonjour"));
        QTest::keyClick(view->questionField(), Qt::Key_Return);
        QVERIFY(view->conversationID());
        const QUuid id = *view->conversationID();
        const ChatMessage answer(QStringLiteral("assistant"), QStringLiteral("Réponse"));
        store()->updateConversation(id, [&](Conversation &conversation) {
            conversation.messages.clear();
            for (int i = 0; i < 200; ++i)
                conversation.messages.append(ChatMessage(i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                                         QStringLiteral("Message %1, assez long pour passer à la "
                                                                        "ligne dans un panneau étroit.")
                                                             .arg(i)));
            conversation.messages.append(answer);
        });
        QListView *list = view->messages();
        QTRY_COMPARE(list->model()->rowCount(), 201);
        auto *delegate = qobject_cast<QuickMessageDelegate *>(list->itemDelegate());
        QVERIFY(delegate);
        QTRY_VERIFY(list->visualRect(list->model()->index(200, 0)).isValid());
        // A first piece lets the panel settle (its list shows a scroll bar).
        QString text = QStringLiteral("Réponse");
        store()->updateAnswer(id, answer.id, text + QStringLiteral(" début"));
        QCoreApplication::processEvents();
        delegate->takeMeasured();
        QSignalSpy reset(list->model(), &QAbstractItemModel::modelReset);
        QSignalSpy changed(list->model(), &QAbstractItemModel::dataChanged);
        QSignalSpy inserted(list->model(), &QAbstractItemModel::rowsInserted);

        for (int piece = 0; piece < 10; ++piece) {
            text += QStringLiteral(" morceau");
            store()->updateAnswer(id, answer.id, text);
            QCoreApplication::processEvents();
        }
        QCOMPARE(reset.size(), 0);
        QCOMPARE(changed.size(), 10);
        for (const QList<QVariant> &arguments : std::as_const(changed))
            QCOMPARE(arguments.at(0).toModelIndex().row(), 200);
        QVERIFY(list->model()->index(200, 0).data().toString().endsWith(text));
        // The changed row each time, and a few first rows the list probes for
        // its own size hint: never the whole list again (10 × 201 rows).
        const int measured = delegate->takeMeasured();
        QVERIFY2(measured >= 10 && measured < 201, qPrintable(QString::number(measured)));

        store()->updateConversation(id, [](Conversation &conversation) {
            conversation.messages.append(ChatMessage(QStringLiteral("user"), QStringLiteral("Et ensuite ?")));
            conversation.messages.append(ChatMessage(QStringLiteral("assistant"), QString()));
        });
        QCOMPARE(reset.size(), 0);
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(list->model()->rowCount(), 203);
    }

    // A streamed piece sizes its row from the text the delegate lays out to
    // draw it: the style measures no row again, and the row takes the place
    // and looks as the style would give and draw it.
    void streamedRowIsSizedFromItsLaidOutText_data()
    {
        QTest::addColumn<QString>("piece");
        QTest::newRow("words") << QStringLiteral(" morceau");
        QTest::newRow("lines") << QStringLiteral("\nune ligne de plus,");
        QTest::newRow("wide word") << QStringLiteral(" ") + QStringLiteral("x").repeated(90);
        QTest::newRow("right to left") << QStringLiteral(" نص عربي");
    }
    void streamedRowIsSizedFromItsLaidOutText()
    {
        QFETCH(QString, piece);
        m_quick->attach(store());
        m_quick->show();
        TavrelQuickConversation *view = conversationView();
        view->questionField()->setPlainText(QStringLiteral("Bonjour"));
        QTest::keyClick(view->questionField(), Qt::Key_Return);
        QVERIFY(view->conversationID());
        const QUuid id = *view->conversationID();
        // The list's own style, counting what it is asked to measure.
        struct CountingStyle : QProxyStyle {
            int measured = 0;
            QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                                   const QWidget *widget) const override
            {
                if (type == CT_ItemViewItem)
                    ++const_cast<CountingStyle *>(this)->measured;
                return QProxyStyle::sizeFromContents(type, option, size, widget);
            }
        };
        QListView *list = view->messages();
        auto *counting = new CountingStyle;
        counting->setParent(list);
        list->setStyle(counting);
        const ChatMessage answer(QStringLiteral("assistant"), QStringLiteral("Réponse"));
        store()->updateConversation(id, [&](Conversation &conversation) {
            conversation.messages.clear();
            for (int i = 0; i < 40; ++i)
                conversation.messages.append(ChatMessage(i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                                         QStringLiteral("Message %1, assez long pour passer à la "
                                                                        "ligne dans un panneau étroit.")
                                                             .arg(i)));
            conversation.messages.append(answer);
        });
        QTRY_COMPARE(list->model()->rowCount(), 41);
        const QModelIndex streaming = list->model()->index(40, 0);
        QTRY_VERIFY(list->visualRect(streaming).isValid());
        QString text = answer.text + QStringLiteral(" début");
        store()->updateAnswer(id, answer.id, text);
        QCoreApplication::processEvents();

        counting->measured = 0;
        for (int i = 0; i < 8; ++i) {
            text += piece;
            store()->updateAnswer(id, answer.id, text);
            QCoreApplication::processEvents();
        }
        QVERIFY(list->model()->data(streaming).toString().endsWith(text));
        QCOMPARE(counting->measured, 0);

        // The row as it is placed and drawn, once the list has settled (its
        // scroll bars come in a later turn).
        const auto row = [&] {
            list->doItemsLayout();
            QCoreApplication::processEvents();
            list->scrollToBottom();
            QCoreApplication::processEvents();
            const QRect rect = list->visualRect(streaming);
            return std::pair(rect.size(), list->viewport()->grab(rect).toImage());
        };
        const auto ours = row();
        auto *kept = list->itemDelegate();
        QStyledItemDelegate plain;
        list->setItemDelegate(&plain);
        const auto style = row();
        list->setItemDelegate(kept);
        QCOMPARE(ours.first, style.first);
        QCOMPARE(ours.second, style.second);
        QTRY_VERIFY(!store()->runningIDs().contains(id));
    }

    // The rows keep their text laid out between two paints: they must look
    // exactly as the style draws them, wrapped, on several lines, elided
    // where a word is wider than the row, right to left, with the focus.
    void rowsLookAsTheStyleDrawsThem()
    {
        m_quick->attach(store());
        m_quick->show();
        TavrelQuickConversation *view = conversationView();
        view->questionField()->setPlainText(QStringLiteral("Bonjour"));
        QTest::keyClick(view->questionField(), Qt::Key_Return);
        QVERIFY(view->conversationID());
        const QStringList texts{
            QStringLiteral("Court."),
            QStringLiteral("Une réponse assez longue pour passer à la ligne plusieurs fois dans le panneau, avec "
                           "des accents éèà, des chiffres 12345 et encore quelques mots pour la route."),
            QStringLiteral("Deux lignes\net une troisième\n\naprès une vide."),
            QStringLiteral("Un mot trop large : ") + QStringLiteral("x").repeated(400),
            QStringLiteral("نص عربي يكتب من اليمين إلى اليسار في الصف"),
            QStringLiteral("🙂 emoji et symboles ∑ ≠ → dans le texte")};
        store()->updateConversation(*view->conversationID(), [&](Conversation &conversation) {
            conversation.messages.clear();
            for (qsizetype i = 0; i < texts.size(); ++i)
                conversation.messages.append(
                    ChatMessage(i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"), texts[i]));
        });
        QListView *list = view->messages();
        QTRY_COMPARE(list->model()->rowCount(), int(texts.size()));
        list->setCurrentIndex(list->model()->index(1, 0));
        list->setFocus();
        QTRY_VERIFY(list->visualRect(list->model()->index(int(texts.size()) - 1, 0)).isValid());
        auto *kept = list->itemDelegate();
        QStyledItemDelegate plain;
        // The three pictures are taken in one go, with no event between
        // them: the panel cannot change meanwhile.
        const auto shot = [&] { return list->viewport()->grab().toImage(); };
        const QImage ours = shot();
        // Twice: the second paint draws from the kept layouts.
        QCOMPARE(shot(), ours);
        list->setItemDelegate(&plain);
        const QImage style = shot();
        list->setItemDelegate(kept);
        QVERIFY(!ours.isNull());
        QCOMPARE(ours, style);
        // The question's answer ends before the store goes.
        QTRY_VERIFY(!store()->runningIDs().contains(*view->conversationID()));
    }

    // A utility window: out of the taskbar, no minimise or maximise button,
    // still closable and resizable.
    void panelIsAUtilityWindow()
    {
        m_quick->attach(store());
        m_quick->show();
        QWidget *panel = m_quick->panel();
        const Qt::WindowFlags flags = panel->windowFlags();
        QCOMPARE(flags & Qt::WindowType_Mask, Qt::Tool);
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(flags & Qt::WindowTitleHint);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QCOMPARE(panel->minimumSize(), QSize(480, 320));
        QVERIFY(panel->maximumWidth() > 640 && panel->maximumHeight() > 460);
    }

    // The footer names the key only while it is held: a key another client
    // holds would not bring the panel up.
    void footerNamesTheKeyOnlyWhileHeld()
    {
        m_key->next = GlobalHotKey::Outcome::taken;
        m_quick->attach(store());
        m_quick->show();
        QLabel *line = conversationView()->keyLine();
        QCOMPARE(line->text(), QStringLiteral("Accès rapide"));
        m_key->next = GlobalHotKey::Outcome::grabbed;
        m_quick->configure(true);
        QCOMPARE(line->text(), QStringLiteral("Alt+Espace · Accès rapide"));
        m_quick->configure(false);
        QCOMPARE(line->text(), QStringLiteral("Accès rapide"));
    }

    void closingHidesThePanelAndKeepsItsState()
    {
        m_quick->attach(store());
        m_quick->show();
        QWidget *panel = m_quick->panel();
        conversationView()->questionField()->setPlainText(QStringLiteral("à finir"));
        panel->close();
        QVERIFY(!panel->isVisible());
        m_quick->show();
        QCOMPARE(m_quick->panel(), panel);
        QCOMPARE(conversationView()->questionField()->toPlainText(), QStringLiteral("à finir"));
        m_quick->stop();
        QVERIFY(!m_quick->panel());
    }
};

QTEST_MAIN(QuickAccessTest)
#include "QuickAccessTest.moc"
