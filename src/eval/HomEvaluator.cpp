#include "Qelta/HomEvaluator.hpp"

namespace Qelta {

HomEvaluatorImpl::HomEvaluatorImpl(const Context& context, const KeyPack& pack)
    : context_(context), pack_(pack), encoder_(std::make_shared<EnDecoder>(context)) {}

// The multiplication key is loaded when the directory has one; its absence is no error here.

HomEvaluator::HomEvaluator(const Context& context, const std::string& keyDirPath)
    : context_(context), impl_(std::make_shared<HomEvaluatorImpl>(context, KeyPack(context, keyDirPath))) {
    impl_->getKeyPack().loadMultKey();
}

HomEvaluator::HomEvaluator(const Context& context, const KeyPack& pack)
    : context_(context), impl_(std::make_shared<HomEvaluatorImpl>(context, pack)) {
    impl_->getKeyPack().loadMultKey();
}

}  // namespace Qelta
