// Test support: a setting a test changes, put back as it was when the test
// ends, however it ends. One per setting; on the test's thread.
#pragma once

namespace tests::support {

template <class T>
class PutBack {
public:
    explicit PutBack(T& setting) : setting_(setting), was_(setting) {}
    PutBack(const PutBack&) = delete;
    PutBack& operator=(const PutBack&) = delete;
    ~PutBack() { setting_ = was_; }
    // The value it had.
    const T& was() const { return was_; }

private:
    T& setting_;
    T was_;
};

}  // namespace tests::support
