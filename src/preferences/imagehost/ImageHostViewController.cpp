#include "preferences/imagehost/ImageHostViewController.h"

namespace lumo {

ImageHostViewController::ImageHostViewController(QWidget *parent)
    : QWidget(parent)
{
}

ImageHostViewController::~ImageHostViewController() = default;

bool ImageHostViewController::hostsChanged() const
{
    return false;
}

void ImageHostViewController::applyImageHostChange() { }

void ImageHostViewController::revertImageHostChange() { }

} // namespace lumo
