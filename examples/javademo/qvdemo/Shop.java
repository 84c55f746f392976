package qvdemo;

/** Reserves the goods of an order and prices it, at the price server when there is one. */
final class Shop {
    private final PriceClient prices;

    /** prices may be null: the list price is taken. */
    Shop(PriceClient prices) {
        this.prices = prices;
    }

    Receipt checkout(int order) {
        int quantity = reserve(order);
        int price = prices == null ? listPrice(order) : prices.askPrice(order);
        return new Receipt(order, quantity, price);
    }

    int reserve(int order) {
        return 1 + order % 3;
    }

    static int listPrice(int order) {
        return 100 + (order * 37) % 900;
    }
}
