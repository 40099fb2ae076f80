#pragma once
// A run loop for fuzz targets whose streams carry an Asio timer (a Beast WebSocket stream does):
// on an io_context that timer brings up the reactor, and the scheduler then polls epoll between
// every two handlers, which costs more than the handler itself once a read hands out one byte.
// This loop only runs what is posted to it, in order; a timer made on it gets its reactor on a
// scheduler of its own that nothing here waits on, so it is for code that never arms one.

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

namespace testing_support {

class FuzzLoop : public boost::asio::execution_context {
  public:
    class executor_type {
      public:
        explicit executor_type(FuzzLoop& loop) : loop_(&loop) {}

        FuzzLoop& query(boost::asio::execution::context_t) const noexcept { return *loop_; }
        static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
            return boost::asio::execution::blocking.never;
        }
        executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

        // Never runs `f` inline, also when called from a handler of this loop.
        template <class F>
        void execute(F&& f) const {
            loop_->push(std::forward<F>(f));
        }

        friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
            return a.loop_ == b.loop_;
        }
        friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return !(a == b); }

      private:
        FuzzLoop* loop_;
    };

    FuzzLoop() = default;
    FuzzLoop(const FuzzLoop&) = delete;
    FuzzLoop& operator=(const FuzzLoop&) = delete;

    ~FuzzLoop() {
        while (Op* op = pop())
            op->discard(*this);
        while (free_) {
            void* block = free_;
            free_ = free_->next;
            ::operator delete(block);
        }
    }

    executor_type get_executor() noexcept { return executor_type(*this); }

    // Runs handlers, in the order they were posted, until none is queued.
    void run() {
        while (Op* op = pop())
            op->run(*this);
    }

  private:
    // Handlers live in blocks that are reused, as an io_context recycles its own: one allocation
    // per handler would cost as much as the handler once the sanitizer checks every free.
    static constexpr std::size_t kBlock = 1024;
    struct FreeBlock {
        FreeBlock* next;
    };

    struct Op {
        Op* next = nullptr;
        virtual void run(FuzzLoop& loop) = 0;
        virtual void discard(FuzzLoop& loop) = 0;

      protected:
        ~Op() = default;
    };

    template <class F>
    struct Handler final : Op {
        explicit Handler(F&& fn) : f(std::move(fn)) {}
        // The block goes back before the call, so what the handler posts can take it again.
        void run(FuzzLoop& loop) override {
            F local(std::move(f));
            this->~Handler();
            loop.release(this, sizeof(Handler));
            local();
        }
        void discard(FuzzLoop& loop) override {
            this->~Handler();
            loop.release(this, sizeof(Handler));
        }
        F f;
    };

    template <class F>
    void push(F&& f) {
        using H = Handler<std::decay_t<F>>;
        void* at = acquire(sizeof(H));
        Op* op = new (at) H(std::decay_t<F>(std::forward<F>(f)));
        if (tail_)
            tail_->next = op;
        else
            head_ = op;
        tail_ = op;
    }

    Op* pop() {
        Op* op = head_;
        if (!op) return nullptr;
        head_ = op->next;
        if (!head_) tail_ = nullptr;
        return op;
    }

    void* acquire(std::size_t size) {
        if (size > kBlock) return ::operator new(size);
        if (!free_) return ::operator new(kBlock);
        FreeBlock* block = free_;
        free_ = block->next;
        return block;
    }

    void release(void* p, std::size_t size) {
        if (size > kBlock) {
            ::operator delete(p);
            return;
        }
        free_ = new (p) FreeBlock{free_};
    }

    Op* head_ = nullptr;
    Op* tail_ = nullptr;
    FreeBlock* free_ = nullptr;
};

}  // namespace testing_support
