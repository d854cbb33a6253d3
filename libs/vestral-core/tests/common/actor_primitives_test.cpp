/*
 * Checks the primitives that threads use to talk to each other and to report failure: channels, a
 * one-message reply channel, a mutex that remembers a failed holder, the text of a caught
 * exception, and OS thread names. A send returns nothing on success and the refused value
 * otherwise, so EXPECT_FALSE around a send means it was accepted. Receivers hand out what is
 * queued before they report the end with nullopt.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/mpsc_channel.h"
#include "common/panic_payload.h"
#include "common/poisonable_mutex.h"
#include "common/thread_name.h"

namespace vestral {
namespace {

TEST(Channel, DeliversInOrderAndEndsWhenEverySenderIsGone) {
    auto [sender, receiver] = make_channel<int>();
    auto second = sender;
    EXPECT_FALSE(sender.send(1));
    EXPECT_FALSE(second.send(2));
    // Both handles have to be closed before the third receive. With one sender left, that receive
    // would wait instead of returning nullopt.
    sender.close();
    second.close();
    EXPECT_EQ(receiver.receive(), 1);
    EXPECT_EQ(receiver.receive(), 2);
    EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(Channel, ASendToAGoneReceiverHandsTheValueBackAndQueuedValuesAreDestroyed) {
    auto queued = std::make_shared<int>(1);
    // Declared outside the block so that the sender outlives the receiver, which is destroyed at
    // the closing brace.
    std::optional<ChannelSender<std::shared_ptr<int>>> kept;
    {
        auto [sender, receiver] = make_channel<std::shared_ptr<int>>();
        EXPECT_FALSE(sender.send(queued));
        kept.emplace(std::move(sender));
    }
    // The queued copy is gone although a sender still exists, so destroying the receiver is enough
    // to release undelivered values.
    EXPECT_EQ(queued.use_count(), 1);
    auto value = std::make_shared<int>(2);
    auto back = kept->send(value);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, value);
}

TEST(Channel, AReceiverWaitsForASenderOnAnotherThread) {
    auto [sender, receiver] = make_channel<std::string>();
    std::thread producer([s = std::move(sender)]() mutable { (void)s.send("hello"); });
    EXPECT_EQ(receiver.receive(), "hello");
    producer.join();
    // The thread's lambda owned the only sender and was destroyed with the thread, so this receive
    // ends instead of waiting.
    EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(Channel, ABoundedChannelRefusesWhenFullOrWhenTheReceiverIsGone) {
    auto [sender, receiver] = make_bounded_channel<int>(2);
    EXPECT_FALSE(sender.try_send(1));
    EXPECT_FALSE(sender.try_send(2));
    auto refused = sender.try_send(3);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->first, SendRefusal::Full);
    EXPECT_EQ(refused->second, 3);
    EXPECT_EQ(receiver.try_receive(), 1);
    EXPECT_FALSE(sender.try_send(3));
    { auto gone = std::move(receiver); }
    // The queue holds 2 and 3 and is full again, but the receiver is gone as well. Disconnected
    // takes precedence over Full.
    refused = sender.try_send(4);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->first, SendRefusal::Disconnected);
}

TEST(Channel, ReceiveUntilGivesNoneAtTheDeadlineOrOnceDisconnected) {
    auto [sender, receiver] = make_channel<int>();
    EXPECT_FALSE(sender.send(5));
    const auto past = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.receive_until(past), 5);  // a queued value is given even past the deadline
    EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1)), std::nullopt);
    sender.close();
    // Returns at once because the sender is closed; otherwise the test would hang for an hour. The
    // result is the same nullopt as for a passed deadline, so it does not tell the two apart.
    EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + std::chrono::hours(1)), std::nullopt);
}

TEST(ReplyChannel, CarriesOneMessageOrNone) {
    {
        auto [sender, receiver] = make_reply_channel<int>();
        // Sending takes the sender as an rvalue and uses it up, so the second receive below gives
        // nullopt instead of waiting.
        EXPECT_FALSE(std::move(sender).send(7));
        EXPECT_EQ(receiver.receive(), 7);
        EXPECT_EQ(receiver.receive(), std::nullopt);
    }
    {
        auto [sender, receiver] = make_reply_channel<int>();
        { auto dropped = std::move(sender); }
        EXPECT_EQ(receiver.receive(), std::nullopt);
    }
}

TEST(PoisonableMutex, AGuardDroppedWhileUnwindingPoisons) {
    PoisonableMutex mutex;
    { EXPECT_FALSE(mutex.lock().poisoned()); }
    EXPECT_FALSE(mutex.poisoned());
    try {
        // The guard is destroyed while the exception unwinds, before the handler is entered, and
        // that is the moment the mutex becomes poisoned.
        auto guard = mutex.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(mutex.poisoned());
    // Locking a poisoned mutex still succeeds; the guard carries the flag. The failed holder also
    // released the lock, or this call would block.
    EXPECT_TRUE(mutex.lock().poisoned());
}

TEST(PanicPayload, TextOfEachPayloadKind) {
    // Taking the argument by value turns a string literal into a const char*, so that is the type
    // thrown for "literal".
    auto text = [](auto thrown) {
        try {
            throw thrown;
        } catch (...) {
            return panic_payload_message(std::current_exception());
        }
    };
    EXPECT_EQ(text(std::runtime_error("bad shape")), "bad shape");
    EXPECT_EQ(text(std::string("owned text")), "owned text");
    EXPECT_EQ(text("literal"), "literal");
    EXPECT_EQ(text(42), "<non-string panic payload>");
    // An empty message stays empty and does not turn into the fallback text.
    EXPECT_EQ(text(std::string()), "");
}

TEST(ThreadName, LongNamesAreCutToFifteenBytesAtACharacterBoundary) {
    EXPECT_EQ(os_thread_name_prefix("vestral-whisper-decoder-owner"), "vestral-whisper");
    EXPECT_EQ(os_thread_name_prefix("short"), "short");
    // "é" takes bytes 14 and 15: it does not fit and is left out whole.
    EXPECT_EQ(os_thread_name_prefix("vestral-owner-\xC3\xA9tre"), "vestral-owner-");
    std::string seen;
    std::thread([&] {
        set_current_thread_name("vestral-whisper-decoder-owner");
        // The buffer is larger than the 16 bytes Linux allows for a name with its terminator, so a
        // cut in the result comes from the name and not from the buffer.
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen = name;
    }).join();
    EXPECT_EQ(seen, "vestral-whisper");
}

}  // namespace
}  // namespace vestral
