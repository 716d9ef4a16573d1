#pragma once

#include <memory>
#include <string>

#include "Qelta/Context.hpp"
#include "Qelta/Polynomial.hpp"

namespace Qelta {

/// Placeholder secret key bound to a context; holds no secret material. Copies are deep.
class SecretKey {
public:
    explicit SecretKey(const Context& context);
    /// Builds the key, then reads and checks the 64-byte key file (std::logic_error / archive errors).
    SecretKey(const Context& context, const std::string& keyFilePath);
    SecretKey(const SecretKey& other);
    SecretKey& operator=(const SecretKey& other);
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&& other) noexcept;
    ~SecretKey();

    /// std::logic_error "[Save Secret Key] <path> File open error."; archive errors on short writes.
    void save(const std::string& keyFilePath) const;
    Context getContext() const;

    SecretKeyImpl& impl() { return *impl_; }
    const SecretKeyImpl& impl() const { return *impl_; }

private:
    std::unique_ptr<SecretKeyImpl> impl_;
};

}  // namespace Qelta
